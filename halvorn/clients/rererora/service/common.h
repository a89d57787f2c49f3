// Plumbing shared by the typed services: option records to request queries,
// and the verb calls with a typed result.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/model/request.h"

namespace halvorn::clients::rererora::service::internal {

// One value per key, as the option records encode them.
inline client::Query FromModel(const model::Query& q) {
  client::Query out;
  for (const auto& [k, v] : q) out[k] = {v};
  return out;
}

// The directory/workspace scope of an operation; absent adds nothing.
inline client::Query Scope(const model::ListOptions* opts) {
  return FromModel(model::ToQuery(opts));
}

// "/session/{id}" with one parameter filled (escaped as a path segment).
inline std::string Path(std::string_view tmpl, std::string_view name,
                        std::string_view value) {
  return client::BaseClient::PathReplace(
      tmpl, {{std::string(name), std::string(value)}});
}

template <typename T>
base::Result<T> GetAs(const client::BaseClient& c, const base::Context& ctx,
                      std::string_view path, const client::Query& query) {
  T out{};
  TRY_STATUS(c.Get(ctx, path, query, out));
  return out;
}

template <typename T, typename B = client::NoBody>
base::Result<T> PostAs(const client::BaseClient& c, const base::Context& ctx,
                       std::string_view path, const client::Query& query,
                       const B& body = {}) {
  T out{};
  TRY_STATUS(c.Post(ctx, path, query, body, out));
  return out;
}

template <typename T, typename B>
base::Result<T> PatchAs(const client::BaseClient& c, const base::Context& ctx,
                        std::string_view path, const client::Query& query,
                        const B& body) {
  T out{};
  TRY_STATUS(c.Patch(ctx, path, query, body, out));
  return out;
}

template <typename T>
base::Result<T> DeleteAs(const client::BaseClient& c, const base::Context& ctx,
                         std::string_view path, const client::Query& query) {
  T out{};
  TRY_STATUS(c.Delete(ctx, path, query, out));
  return out;
}

}  // namespace halvorn::clients::rererora::service::internal
