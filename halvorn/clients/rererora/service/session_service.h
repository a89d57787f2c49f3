// SessionService: the agent's session endpoints. Every operation but List
// takes an optional directory/workspace scope; without a directory the
// client's default one goes in the directory header.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/model/model.h"

namespace halvorn::clients::rererora::service {

// Being inline, it has one definition shared by the source files that include this header.
// PromptAsync uses it as the header's name.
inline constexpr char kRequestIDHeader[] = "X-Kestov-Request-Id";

// Holds nothing but the client pointer, so copies are cheap and work on the same client. The
// methods are const and report failure through their return value, which must be tested before the
// result is read.
struct SessionService {
  // Must be set before the first call, because the methods dereference it without a check. Shared
  // ownership keeps the client alive as long as a service refers to it, and the const pointee
  // means that no method here can reconfigure it.
  std::shared_ptr<const client::BaseClient> Client;

  // GET /session across every directory: the options' directory and
  // workspace are dropped and no directory header is sent.
  base::Result<model::List<model::Session>> List(
      const base::Context& ctx,
      const model::SessionListOptions* opts = nullptr) const;
  // The input is a reference and so is required, while opts may be null here and in the other
  // methods that take it.
  base::Result<model::Session> Create(
      const base::Context& ctx, const model::SessionCreateInput& input,
      const model::ListOptions* opts = nullptr) const;
  base::Result<model::Map<model::SessionStatus>> Status(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
  base::Result<model::Session> Get(
      const base::Context& ctx, std::string_view id,
      const model::ListOptions* opts = nullptr) const;
  base::Result<bool> Delete(const base::Context& ctx, std::string_view id,
                            const model::ListOptions* opts = nullptr) const;
  base::Result<model::Session> Update(
      const base::Context& ctx, std::string_view id,
      const model::SessionUpdateInput& input,
      const model::ListOptions* opts = nullptr) const;
  base::Result<model::List<model::Session>> Children(
      const base::Context& ctx, std::string_view id,
      const model::ListOptions* opts = nullptr) const;
  base::Result<model::List<model::Todo>> Todo(
      const base::Context& ctx, std::string_view id,
      const model::ListOptions* opts = nullptr) const;
  base::Result<bool> Init(const base::Context& ctx, std::string_view id,
                          const model::SessionInitInput& input,
                          const model::ListOptions* opts = nullptr) const;
  base::Result<model::Session> Fork(
      const base::Context& ctx, std::string_view id,
      const model::SessionForkInput& input,
      const model::ListOptions* opts = nullptr) const;
  base::Result<bool> Abort(const base::Context& ctx, std::string_view id,
                           const model::ListOptions* opts = nullptr) const;
  base::Result<model::Session> Share(
      const base::Context& ctx, std::string_view id,
      const model::ListOptions* opts = nullptr) const;
  base::Result<model::Session> Unshare(
      const base::Context& ctx, std::string_view id,
      const model::ListOptions* opts = nullptr) const;
  // Takes its own options type instead of ListOptions, so a directory or workspace can be given
  // only as far as that type has a field for it.
  base::Result<model::List<model::FileDiff>> Diff(
      const base::Context& ctx, std::string_view id,
      const model::SessionDiffOptions* opts = nullptr) const;
  // True whenever the call succeeds; the reply is not read.
  base::Result<bool> Summarize(const base::Context& ctx, std::string_view id,
                               const model::SessionSummarizeInput& input,
                               const model::ListOptions* opts = nullptr) const;
  base::Result<model::List<model::MessageWithParts>> Messages(
      const base::Context& ctx, std::string_view id,
      const model::SessionMessagesOptions* opts = nullptr) const;
  // Takes the same input as PromptAsync. This is the one to use when the caller needs the answer
  // itself, since the other returns no more than a Status.
  base::Result<model::SessionPromptResponse> Prompt(
      const base::Context& ctx, std::string_view id,
      const model::SessionPromptInput& input,
      const model::ListOptions* opts = nullptr) const;
  // The session id comes before the message id. Both are string views, so swapping them still
  // compiles and would ask for the wrong path.
  base::Result<model::MessageWithParts> Message(
      const base::Context& ctx, std::string_view id,
      std::string_view message_id,
      const model::ListOptions* opts = nullptr) const;
  // Has the same argument order as Message, and a mix-up matters more here because the call
  // deletes.
  base::Result<bool> DeleteMessage(
      const base::Context& ctx, std::string_view id,
      std::string_view message_id,
      const model::ListOptions* opts = nullptr) const;
  // Sends the prompt's request id also as X-Kestov-Request-Id when it is not
  // empty. Any 2xx reply is success; the reply is not read.
  base::Status PromptAsync(const base::Context& ctx, std::string_view id,
                           const model::SessionPromptInput& input,
                           const model::ListOptions* opts = nullptr) const;
  // Yields the same response type as Prompt, so a caller can handle both answers with the same
  // code.
  base::Result<model::SessionPromptResponse> Command(
      const base::Context& ctx, std::string_view id,
      const model::SessionCommandInput& input,
      const model::ListOptions* opts = nullptr) const;
  // Yields an AssistantMessage, not the SessionPromptResponse of Prompt and Command, so the
  // results cannot be swapped for each other.
  base::Result<model::AssistantMessage> Shell(
      const base::Context& ctx, std::string_view id,
      const model::SessionShellInput& input,
      const model::ListOptions* opts = nullptr) const;
  // The input goes along as the request body, whereas Unrevert below takes none. Both yield the
  // Session from the reply, so no Get is needed afterwards to see it.
  base::Result<model::Session> Revert(
      const base::Context& ctx, std::string_view id,
      const model::SessionRevertInput& input,
      const model::ListOptions* opts = nullptr) const;
  base::Result<model::Session> Unrevert(
      const base::Context& ctx, std::string_view id,
      const model::ListOptions* opts = nullptr) const;
};

}  // namespace halvorn::clients::rererora::service
