/*
 * Checks placeholder expansion and the choice of first-run hint with tables of inputs and exact
 * expected texts. The second test sets the environment variable anew for each row, since the hint
 * reads it on every call.
 */
#include "agent/setup_hint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "auth/oidc/testing/env.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

TEST(ExpandCommand, PutsAReleaseVersionOrLatestInEveryPlace) {
  struct Case {
    const char* Name;
    const char* Tmpl;
    const char* Version;
    const char* Want;
  };
  // The rows between "dev build" and "trailing dot" each break the three-number form in a
  // different way and must all fall back to "latest". Adjacent placeholders show that the search
  // resumes right after a match: the second begins at offset 9, where the first ended, giving
  // "1.0.0" twice with nothing between.
  const Case cases[] = {
      {"release, twice", "docker run img:{version} --tag {version}", "0.85.3",
       "docker run img:0.85.3 --tag 0.85.3"},
      {"dev build", "docker run img:{version} --tag {version}", "dev", "docker run img:latest --tag latest"},
      {"release candidate", "img:{version}", "1.2.3-rc1", "img:latest"},
      {"two numbers", "img:{version}", "1.2", "img:latest"},
      {"four numbers", "img:{version}", "1.2.3.4", "img:latest"},
      {"leading v", "img:{version}", "v1.2.3", "img:latest"},
      {"empty version", "img:{version}", "", "img:latest"},
      {"empty number", "img:{version}", "1..3", "img:latest"},
      {"trailing dot", "img:{version}", "1.2.3.", "img:latest"},
      {"many digits", "img:{version}", "10.200.3000", "img:10.200.3000"},
      {"adjacent placeholders", "{version}{version}", "1.0.0", "1.0.01.0.0"},
      {"no placeholder", "brinmor agent init", "1.0.0", "brinmor agent init"},
      {"a broken placeholder stays", "img:{versio}", "1.0.0", "img:{versio}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExpandCommand(c.Tmpl, c.Version), c.Want);
  }
}

TEST(FirstRunSetupHint, NamesTheConfiguredInitCommandOrTheBuiltInWay) {
  // Spelled out in full, so a change to the wording in the code has to be made here too.
  const std::string builtin =
      "run `brinmor agent management set-password` from a shell on this host, or bind to loopback (e.g. an SSH "
      "port-forward) to complete first-run setup in the browser";
  struct Case {
    const char* Name;
    const char* Env;
    const char* Version;
    std::string Want;
  };
  // Unset and empty are separate rows because getenv reports them differently, as null and as an
  // empty string, yet both must give the built-in hint.
  const Case cases[] = {
      {"unset", nullptr, "0.85.3", builtin},
      {"empty", "", "0.85.3", builtin},
      {"a template with the release version", "docker exec agent brinmor:{version} init", "0.85.3",
       "run `docker exec agent brinmor:0.85.3 init` to set up the agent and choose an admin password"},
      {"a template on a dev build", "img:{version} init", "dev",
       "run `img:latest init` to set up the agent and choose an admin password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A null Env becomes nullopt, meaning unset; building a std::string from a null pointer would
    // be undefined.
    auth::oidc::testing::ScopedEnv env(
        {{"BRINMOR_INIT_COMMAND", c.Env ? std::optional<std::string>(c.Env) : std::nullopt}});
    EXPECT_EQ(FirstRunSetupHint(c.Version), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::agent
