// For tests of the storage operations: a client of the storage double under
// a fresh account "AK"/"SK", with `retries` retries of failed requests.
#pragma once

#include <memory>

#include "cloudsdk/services/stovik/client.h"
#include "testing/storage/fake_storage.h"

namespace cloudsdk::services::stovik::api {

inline std::shared_ptr<Client> DoubleClient(
    testing_support::storage::FakeStorage& store, int retries) {
  store.AddAccount("AK", "SK");
  StovikClientConfiguration c;
  c.Ak = "AK";
  c.Sk = "SK";
  c.Endpoint = store.Endpoint();
  c.ExclusiveHTTPClient = true;
  c.retryPolicy = std::make_shared<StovikRetryPolicy>(retries, 5, 1);
  return Client::NewClientWithConfig(c).value();
}

}  // namespace cloudsdk::services::stovik::api
