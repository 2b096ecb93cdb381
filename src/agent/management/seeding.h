#pragma once

// The first console administrator, created from the environment when the agent starts with no
// local account yet: a password given in a variable, one read from a file named in a variable,
// or a pass phrase generated here and handed to the operator once (printed on a terminal,
// otherwise written to an "admin-password" file beside the users file). Once any account
// exists, nothing here changes anything.

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/management/credential_store.h"
#include "platform/base/result.h"
#include "platform/diceware/diceware.h"

namespace brinmor::agent::management {

inline constexpr std::string_view kAdminPasswordEnv = "BRINMOR_AGENT_ADMIN_PASSWORD";
inline constexpr std::string_view kAdminPasswordFileEnv = "BRINMOR_AGENT_ADMIN_PASSWORD_FILE";
inline constexpr std::string_view kAdminPasswordGenerateEnv = "BRINMOR_AGENT_ADMIN_PASSWORD_GENERATE";
// The account a seed creates.
inline constexpr std::string_view kSeededAdminUser = "admin";
// The file a generated password goes to when no terminal shows it, in the users file's folder.
inline constexpr std::string_view kGeneratedPasswordFile = "admin-password";
// The longest password file read; a password is far shorter (bcrypt takes 72 bytes).
inline constexpr size_t kMaxAdminPasswordFileBytes = 64 * 1024;

// A variable's value by name; an unset variable is "".
using GetenvFunc = std::function<std::string(std::string_view)>;

// The process environment.
std::string ProcessGetenv(std::string_view name);

// What the seeding reads of its surroundings; empty members are the process's own.
struct SeedOptions {
  // The environment; null: ProcessGetenv.
  GetenvFunc Getenv;
  // The random source of a generated pass phrase; null: the cryptographic source.
  platform::diceware::RandomBytesFunc Random;
};

// Whether the environment asks for a seed: the password or the password file variable
// non-empty, or the generate variable exactly "true".
bool AdminPasswordSeedRequested();
bool AdminPasswordSeedRequested(const GetenvFunc& getenv);

// Whether standard output is a terminal; false when it cannot be examined.
bool StdoutIsTerminal();

// Seeds the store from the process environment, with the notice on standard output. Blocks.
Status SeedAdminPasswordIfRequested(LiveStore& store, const SeedOptions& options = {});

// With no seed requested, or an account already in the store, does nothing. Otherwise sets the
// password of "admin" and, for a generated one, prints the notice to out. Blocks.
Status SeedAdminPassword(LiveStore& store, std::ostream& out, bool terminal, const SeedOptions& options = {});

struct ResolvedAdminPassword {
  // The password to set.
  std::string Password;
  // Made here, so it must be handed to the operator.
  bool Generated = false;
};

// The password the environment gives or asks to have generated. Blocks on a password file.
Result<ResolvedAdminPassword> ResolveAdminPassword(const SeedOptions& options = {});

// Hands a generated password over, shown in the notice on a terminal or written (0600) to the
// "admin-password" file in the folder of the store's users file, and returns the notice lines.
// Blocks.
Result<std::vector<std::string>> DeliverGeneratedPassword(const LiveStore& store, std::string_view password,
                                                          bool terminal);

// The folder of the users file joined with "admin-password".
std::string GeneratedPasswordPath(const LiveStore& store);

// The lines between two "==== first run ====" banners, each ending in a line feed; the
// first-run configuration writer prints its notice the same way.
void PrintFirstRunNotice(std::ostream& out, std::span<const std::string> lines);

}  // namespace brinmor::agent::management
