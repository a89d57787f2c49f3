/*
 * Turns each session operation into a call of one request helper: a path is built, the scope or
 * options go in as the query, an input goes in as the body, and the reply comes back as the type
 * named in the template argument. Calls that name a session build their path through Sub, or
 * through MessagePath when they also name a message. Failures travel back in the returned Result
 * or Status, with no retry here. The methods share only the Client pointer and never change it, so
 * they impose no order on each other. List is the exception in routing: it works on a derived
 * client without a default directory.
 */
#include "halvorn/clients/rererora/service/session_service.h"

#include "halvorn/clients/rererora/service/common.h"

namespace halvorn::clients::rererora::service {

namespace {

using internal::DeleteAs;
using internal::GetAs;
using internal::PatchAs;
using internal::Path;
using internal::PostAs;
using internal::Scope;

// The name in braces must stay equal to the "id" key that Sub passes to Path, or the id would no
// longer be filled in.
constexpr std::string_view kSession = "/session/{id}";

std::string Sub(std::string_view id, std::string_view suffix) {
  std::string tmpl(kSession);
  tmpl += suffix;
  return Path(tmpl, "id", id);
}

// Has two placeholders, so it passes a list of pairs to PathReplace instead of using Sub. The keys
// must match the names in braces exactly, including the capitals in messageID. Ids "s1" and "m2"
// give "/session/s1/message/m2".
std::string MessagePath(std::string_view id, std::string_view message_id) {
  return client::BaseClient::PathReplace(
      "/session/{id}/message/{messageID}",
      {{"id", std::string(id)}, {"messageID", std::string(message_id)}});
}

}  // namespace

base::Result<model::List<model::Session>> SessionService::List(
    const base::Context& ctx, const model::SessionListOptions* opts) const {
  model::SessionListOptions unscoped;
  // Copying keeps the caller's options untouched. With null the default-constructed options stay,
  // so the query below is built the same way in both cases.
  if (opts) unscoped = *opts;
  // Only these two fields are blanked, and the other options still reach the query. A directory of
  // "/a" set by the caller therefore has no effect on the list.
  unscoped.directory.clear();
  unscoped.workspace.clear();
  // Without a default directory, so the list spans every directory.
  const client::BaseClient all = Client->WithDirectory("");
  // The request has to go out on the derived client: with *Client the default directory would
  // apply again, even though the options were cleared.
  return GetAs<model::List<model::Session>>(
      all, ctx, "/session", internal::FromModel(unscoped.ToQuery()));
}

// Posts to the same path that List reads, but here the scope counts, so opts or the client's
// default directory applies to the request.
base::Result<model::Session> SessionService::Create(
    const base::Context& ctx, const model::SessionCreateInput& input,
    const model::ListOptions* opts) const {
  return PostAs<model::Session>(*Client, ctx, "/session", Scope(opts), input);
}

// Takes no session id: one request brings a map of statuses, and "status" stands in the path where
// the other calls have an id.
base::Result<model::Map<model::SessionStatus>> SessionService::Status(
    const base::Context& ctx, const model::ListOptions* opts) const {
  return GetAs<model::Map<model::SessionStatus>>(
      *Client, ctx, "/session/status", Scope(opts));
}

base::Result<model::Session> SessionService::Get(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return GetAs<model::Session>(*Client, ctx, Sub(id, ""), Scope(opts));
}

// The bool is taken from the reply, so there are two things to test: first whether the Result
// holds a value, then whether that value is true.
base::Result<bool> SessionService::Delete(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return DeleteAs<bool>(*Client, ctx, Sub(id, ""), Scope(opts));
}

base::Result<model::Session> SessionService::Update(
    const base::Context& ctx, std::string_view id,
    const model::SessionUpdateInput& input,
    const model::ListOptions* opts) const {
  return PatchAs<model::Session>(*Client, ctx, Sub(id, ""), Scope(opts), input);
}

base::Result<model::List<model::Session>> SessionService::Children(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return GetAs<model::List<model::Session>>(*Client, ctx, Sub(id, "/children"),
                                            Scope(opts));
}

base::Result<model::List<model::Todo>> SessionService::Todo(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return GetAs<model::List<model::Todo>>(*Client, ctx, Sub(id, "/todo"),
                                         Scope(opts));
}

base::Result<bool> SessionService::Init(const base::Context& ctx,
                                        std::string_view id,
                                        const model::SessionInitInput& input,
                                        const model::ListOptions* opts) const {
  return PostAs<bool>(*Client, ctx, Sub(id, "/init"), Scope(opts), input);
}

base::Result<model::Session> SessionService::Fork(
    const base::Context& ctx, std::string_view id,
    const model::SessionForkInput& input,
    const model::ListOptions* opts) const {
  return PostAs<model::Session>(*Client, ctx, Sub(id, "/fork"), Scope(opts),
                                input);
}

// Has nothing to send, so it uses the PostAs form without an input, as Share and Unrevert do.
base::Result<bool> SessionService::Abort(const base::Context& ctx,
                                         std::string_view id,
                                         const model::ListOptions* opts) const {
  return PostAs<bool>(*Client, ctx, Sub(id, "/abort"), Scope(opts));
}

base::Result<model::Session> SessionService::Share(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return PostAs<model::Session>(*Client, ctx, Sub(id, "/share"), Scope(opts));
}

// Uses the same path as Share, and only the HTTP method tells the two apart. Unlike the other two
// deletes here it yields a Session, not a bool.
base::Result<model::Session> SessionService::Unshare(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return DeleteAs<model::Session>(*Client, ctx, Sub(id, "/share"), Scope(opts));
}

// The pointer goes to the free function ToQuery as it is, null included, so no copy is made as in
// List. These options have their own type, which is why Scope is not used.
base::Result<model::List<model::FileDiff>> SessionService::Diff(
    const base::Context& ctx, std::string_view id,
    const model::SessionDiffOptions* opts) const {
  return GetAs<model::List<model::FileDiff>>(
      *Client, ctx, Sub(id, "/diff"),
      internal::FromModel(model::ToQuery(opts)));
}

base::Result<bool> SessionService::Summarize(
    const base::Context& ctx, std::string_view id,
    const model::SessionSummarizeInput& input,
    const model::ListOptions* opts) const {
  // Returns early with the error when the post fails, so the line below is reached only on success
  // and a Result holding false never occurs.
  TRY_STATUS(Client->Post(ctx, Sub(id, "/summarize"), Scope(opts), input));
  return true;
}

// Reads from the path that Prompt posts to.
base::Result<model::List<model::MessageWithParts>> SessionService::Messages(
    const base::Context& ctx, std::string_view id,
    const model::SessionMessagesOptions* opts) const {
  return GetAs<model::List<model::MessageWithParts>>(
      *Client, ctx, Sub(id, "/message"),
      internal::FromModel(model::ToQuery(opts)));
}

// Yields the decoded reply, so the call lasts until that reply has arrived. The request id is not
// copied into a header here, which only PromptAsync does.
base::Result<model::SessionPromptResponse> SessionService::Prompt(
    const base::Context& ctx, std::string_view id,
    const model::SessionPromptInput& input,
    const model::ListOptions* opts) const {
  return PostAs<model::SessionPromptResponse>(*Client, ctx, Sub(id, "/message"),
                                              Scope(opts), input);
}

base::Result<model::MessageWithParts> SessionService::Message(
    const base::Context& ctx, std::string_view id, std::string_view message_id,
    const model::ListOptions* opts) const {
  return GetAs<model::MessageWithParts>(
      *Client, ctx, MessagePath(id, message_id), Scope(opts));
}

base::Result<bool> SessionService::DeleteMessage(
    const base::Context& ctx, std::string_view id, std::string_view message_id,
    const model::ListOptions* opts) const {
  return DeleteAs<bool>(*Client, ctx, MessagePath(id, message_id), Scope(opts));
}

// The Status tells only how the post itself went. Whatever the prompt leads to has to be fetched
// by another call, such as Messages.
base::Status SessionService::PromptAsync(const base::Context& ctx,
                                         std::string_view id,
                                         const model::SessionPromptInput& input,
                                         const model::ListOptions* opts) const {
  // Stays empty without a request id, so the header is then absent rather than present with an
  // empty value. The input goes into the body unchanged in both cases.
  client::HeaderMap headers;
  if (!input.request_id.empty()) headers[kRequestIDHeader] = input.request_id;
  return Client->PostWithHeaders(ctx, Sub(id, "/prompt_async"), Scope(opts),
                                 input, headers);
}

base::Result<model::SessionPromptResponse> SessionService::Command(
    const base::Context& ctx, std::string_view id,
    const model::SessionCommandInput& input,
    const model::ListOptions* opts) const {
  return PostAs<model::SessionPromptResponse>(*Client, ctx, Sub(id, "/command"),
                                              Scope(opts), input);
}

base::Result<model::AssistantMessage> SessionService::Shell(
    const base::Context& ctx, std::string_view id,
    const model::SessionShellInput& input,
    const model::ListOptions* opts) const {
  return PostAs<model::AssistantMessage>(*Client, ctx, Sub(id, "/shell"),
                                         Scope(opts), input);
}

base::Result<model::Session> SessionService::Revert(
    const base::Context& ctx, std::string_view id,
    const model::SessionRevertInput& input,
    const model::ListOptions* opts) const {
  return PostAs<model::Session>(*Client, ctx, Sub(id, "/revert"), Scope(opts),
                                input);
}

// The request carries just the session id and the scope, so what gets restored is up to the agent
// and cannot be chosen by the caller.
base::Result<model::Session> SessionService::Unrevert(
    const base::Context& ctx, std::string_view id,
    const model::ListOptions* opts) const {
  return PostAs<model::Session>(*Client, ctx, Sub(id, "/unrevert"),
                                Scope(opts));
}

}  // namespace halvorn::clients::rererora::service
