// Halvorn's user preferences, kept in kestov-app.json in the configuration
// directory: the user's own LLM provider and the sticky internal-user flag.
// Also the agent provider and model that every prompt is sent with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/mods/pref/protect.h"

namespace halvorn::mods::pref {

// The user's own OpenAI-compatible chat endpoint.
struct CustomLLMProvider {
  std::string BaseURL;  // no trailing "/" and no trailing "/chat/completions"
  std::string APIKey;   // secret: sealed at rest, never logged
  std::string Model;
  int64_t ContextLimit = 0;
  int64_t OutputLimit = 0;

  // Normalises in place (trims, drops trailing "/" and "/chat/completions")
  // and checks; the first failure is returned.
  base::Status Validate();
};

// Same as the method; a null record fails with "customLLMProvider is required".
base::Status Validate(CustomLLMProvider* p);

struct Prefs {
  std::optional<bool> VarnelInternalUserEverDetected;
  std::optional<pref::CustomLLMProvider> CustomLLMProvider;
};

// One preference file. Readers take the read lock; every change takes the
// write lock together with its save.
class Store {
 public:
  Store(std::filesystem::path file, std::shared_ptr<DataProtector> protector);

  // Reads the file: a missing or unreadable file leaves empty preferences,
  // a file that is not valid preferences JSON is an error.
  base::Status Load(const base::Context& ctx);

  base::Result<bool> IsVarnelInternalUserEverDetected() const;
  base::Status SetVarnelInternalUserEverDetected();
  std::optional<CustomLLMProvider> GetCustomLLMProvider() const;
  base::Status SetCustomLLMProvider(std::string base_url, std::string api_key,
                                    std::string model, int64_t context_limit,
                                    int64_t output_limit);
  base::Status RemoveCustomLLMProvider();

  const std::filesystem::path& path() const { return file_; }

 private:
  base::Status SaveLocked();

  const std::filesystem::path file_;
  const std::shared_ptr<DataProtector> protector_;
  mutable std::shared_mutex mu_;
  Prefs prefs_;
  // A sealed key that could not be opened (key file lost or replaced). It is
  // written back unchanged until the provider is replaced or removed.
  std::optional<std::string> unopened_key_;
};

// The file of the process: XDGConfigDir()/halvorn/kestov-app.json, with its
// key file kestov-app.key beside it.
std::filesystem::path PrefsFilePath();
Store& DefaultStore();

// Loads the process's preference file. A failure stops start-up.
base::Status Startup(const base::Context& ctx);

base::Result<bool> IsVarnelInternalUserEverDetected();
base::Status SetVarnelInternalUserEverDetected();
std::optional<CustomLLMProvider> GetCustomLLMProvider();
base::Status SetCustomLLMProvider(std::string base_url, std::string api_key,
                                  std::string model, int64_t context_limit,
                                  int64_t output_limit);
base::Status RemoveCustomLLMProvider();

// The agent provider and model prompts are sent with. The provider may be
// replaced by $KESTOV_TREVIK_LLM_PROVIER, read once.
const std::string& CurLlmProvider();
const std::string& CurLlmModelName();
// Both, or "Orvane" and "glm-5" when either is empty.
std::pair<std::string, std::string> GetCurLLMProvider();

}  // namespace halvorn::mods::pref
