/*
 * Runs one certificate order from start to finish: create the order, prove the domains, clean up,
 * finalize with a CSR and download the chain. Authorize records each challenge in a list owned by
 * ObtainCertificate, so the list is still there for CleanUpAll when proving fails halfway.
 */
#include "platform/acme/obtain.h"

#include "platform/acme/challenge.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"

namespace brinmor::platform::acme {

namespace {

struct Presented {
  std::string Domain;
  std::string Token;
  std::string KeyAuthorization;
};

// Errors are dropped on purpose: a failed removal must neither stop the remaining ones nor replace
// the outcome of the order.
asio::awaitable<void> CleanUpAll(Context ctx, std::shared_ptr<Solver> solver, std::vector<Presented> presented) {
  for (auto& p : presented) (void)co_await solver->CleanUp(ctx, p.Domain, p.Token, p.KeyAuthorization);
}

// Presents and accepts the challenge of every pending authorization, then waits for each.
asio::awaitable<Status> Authorize(Context ctx, Client client, Order order, std::shared_ptr<Solver> solver,
                                  std::vector<Presented>* presented) {
  std::vector<std::string> waiting;
  for (const auto& url : order.Authorizations) {
    BRINMOR_CO_TRY_ASSIGN(Authorization authz, co_await client.GetAuthorization(ctx, url));
    // An authorization that is already valid needs no challenge, so nothing is presented or waited
    // for.
    if (authz.Status == "valid") continue;
    if (authz.Status != "pending")
      co_return Errorf("acme: authorization for %s is %s", authz.Ident.Value, authz.Status);
    const Challenge* chosen = nullptr;
    for (const auto& c : authz.Challenges)
      if (c.Type == solver->Type()) chosen = &c;
    if (chosen == nullptr)
      co_return Errorf("acme: the authority offers no %s challenge for %s", solver->Type(), authz.Ident.Value);
    BRINMOR_CO_TRY_ASSIGN(std::string key_auth, client.KeyAuthorization(chosen->Token));
    const std::string& domain = authz.Ident.Value;
    // Recorded before Present, so that a Present that fails halfway is cleaned up as well. CleanUp
    // can therefore be called for a challenge that was never fully set up.
    presented->push_back(Presented{domain, chosen->Token, key_auth});
    BRINMOR_CO_TRY(co_await solver->Present(ctx, domain, chosen->Token, key_auth));
    // Accept invites the authority to check, so it must follow Present, which returns once the
    // answer is visible.
    BRINMOR_CO_TRY(co_await client.Accept(ctx, chosen->URL));
    waiting.push_back(url);
  }
  // Waiting starts only after every challenge is accepted, so the authority can check them side by
  // side.
  for (const auto& url : waiting) BRINMOR_CO_TRY(co_await client.WaitAuthorization(ctx, url));
  co_return Ok();
}

}  // namespace

asio::awaitable<Result<std::string>> ObtainCertificate(Context ctx, Client client, ObtainRequest request,
                                                       std::shared_ptr<Solver> solver) {
  if (request.Domains.empty()) co_return Errorf("acme: no domains to certify");
  BRINMOR_CO_TRY_ASSIGN(Order order, co_await client.NewOrder(ctx, request.Domains));
  std::vector<Presented> presented;
  // Kept and not returned at once: an early return here would skip the cleanup. The error is
  // passed on after it.
  Status authorized = co_await Authorize(ctx, client, order, solver, &presented);
  {
    // Records are removed even when the request was cut off.
    auto cleanup = WithTimeout(Background(), 30 * Second);
    Defer cancel(cleanup.second);
    // The 30 seconds cover all removals together, not each one.
    co_await CleanUpAll(cleanup.first, solver, std::move(presented));
  }
  BRINMOR_CO_TRY(authorized);
  BRINMOR_CO_TRY_ASSIGN(std::vector<uint8_t> csr, CreateCSR(request.CertificateKey, request.Domains));
  BRINMOR_CO_TRY_ASSIGN(Order finalized, co_await client.Finalize(ctx, order.Finalize, std::move(csr)));
  // The authority may still be issuing when Finalize returns; only then is the order polled, for
  // at most IssueTimeout and never beyond ctx.
  if (finalized.Status != "valid") {
    auto timed = WithTimeout(ctx, request.IssueTimeout);
    Defer cancel(timed.second);
    BRINMOR_CO_TRY_ASSIGN(finalized, co_await client.WaitOrder(timed.first, order.URL));
  }
  if (finalized.Certificate.empty()) co_return Errorf("acme: the valid order names no certificate");
  co_return co_await client.FetchCertificate(ctx, finalized.Certificate);
}

}  // namespace brinmor::platform::acme
