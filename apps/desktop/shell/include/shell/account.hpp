// The cloud account: what the account service says about the stored token (`/auth/me`), the
// in-memory answer kept per token for the style gate, and the microphone-name cache.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace voxtera::desktop {

// One account request with the token (trimmed) to `{base_url}/auth/me`, on the calling thread
// (3 s to connect, 4 s in all). A 401 is an answer (not connected); no answer, another error
// status or a success body that is not JSON is an error text.
expected<AccountStatus, std::string> fetch_account_status(std::string_view base_url, std::string_view token);

// What the style gate knows of a token: the service's answer (or a positive one cached for the
// token), or nothing when the service could not be asked (no answer, an error status, a body
// that is not JSON) and nothing positive is cached.
enum class AccountTier { Recognised, NotRecognised, Unknown };

// As resolve_account_tier_cached below, telling "not recognised" from "could not ask".
AccountTier ask_account_tier(const AppHandle& app, std::string_view token, bool force);

// Whether the account service recognises the token, for the style gate. A positive answer cached
// for the token is used unless `force`; otherwise asks the service (on the calling thread) and
// stores its answer, falling back to the cache when it gives none. An empty token empties the
// cache and is not recognised.
bool resolve_account_tier_cached(const AppHandle& app, std::string_view token, bool force);

// The cached answer for exactly this (trimmed) token, as a status without e-mail or name.
std::optional<AccountStatus> cached_account_status(AppState& state, std::string_view token);

// Records the service's answer for the token (trimmed); an empty token empties the cache.
void store_account_tier_cache(AppState& state, std::string_view token, bool answer);

// The page command's work, blocking (run it on the pool): the account of the token in
// config.toml, or, when the service cannot tell, its cached answer.
expected<AccountStatus, std::string> get_account_status(const AppHandle& app);

// The input device names: the cached list unless `refresh` or nothing was read yet; otherwise
// read from the audio host and cached (an empty list too).
std::vector<std::string> list_input_devices_cached(const AppHandle& app, bool refresh);

}  // namespace voxtera::desktop
