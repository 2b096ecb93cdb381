import { Component, type ComponentChildren } from 'preact';
import { Details } from './details';
import { formatTime } from './format';
import { TunnelList } from './list';
import { Observable, useValue } from './observable';
import { route } from './route';
import { DeviceFlowPanel, Wizard } from './signin';
import { account, clearError, currentStep, deviceFlow, errors, identity, live, showError, wizardSteps } from './state';

// A fault in one part of the page is shown as an error and leaves the rest standing.
class Boundary extends Component<{ name: string; children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };

  componentDidCatch(err: unknown): void {
    showError('render:' + this.props.name, 'The ' + this.props.name + ' could not be shown: ' + String(err));
    this.setState({ failed: true });
  }

  render() {
    if (this.state.failed) {
      return (
        <div class="card muted">
          The {this.props.name} could not be shown.{' '}
          <button class="btn small ghost" onClick={() => { clearError('render:' + this.props.name); this.setState({ failed: false }); }}>
            Try again
          </button>
        </div>
      );
    }
    return this.props.children;
  }
}

function LiveStatus() {
  const open = useValue(live.open);
  return (
    <span class={open ? 'live live-open' : 'live live-closed'} data-testid="live-status" data-state={open ? 'open' : 'closed'}
      role="status" title={open ? 'Tunnel changes arrive as they happen' : 'The event stream is down; the list is read every 10 s'}>
      <i aria-hidden="true" />
      {open ? 'Live' : 'Live updates paused'}
    </span>
  );
}

const signInOpen = new Observable<boolean>(false);

function scalarEntries(value: unknown): [string, string][] {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [];
  return Object.entries(value as Record<string, unknown>)
    .filter(([, v]) => v === null || ['string', 'number', 'boolean'].includes(typeof v))
    .slice(0, 12)
    .map(([k, v]) => [k.replace(/_/g, ' '), String(v)]);
}

function AccountSummary() {
  const a = useValue(account);
  if (a === null || a === undefined) return null;
  const entries = scalarEntries(a);
  return (
    <details class="account">
      <summary>Account</summary>
      <div class="account-body">
        {entries.length > 0 ? (
          <dl class="fields">
            {entries.map(([k, v]) => (
              <div class="field" key={k}>
                <dt>{k}</dt>
                <dd>{v}</dd>
              </div>
            ))}
          </dl>
        ) : (
          <pre class="json">{JSON.stringify(a, null, 2)}</pre>
        )}
      </div>
    </details>
  );
}

function Identity() {
  const who = useValue(identity);
  const steps = useValue(wizardSteps);
  const unreadable = useValue(errors).some((e) => e.key === 'identity');
  const canSignIn = steps !== null && !currentStep(steps);
  let text: string;
  let title = '';
  if (who === undefined) text = unreadable ? 'Identity unknown' : 'Identity…';
  else if (who === null) text = 'Not signed in';
  else {
    text = who.name || who.preferred_username || who.email || who.subject;
    title = [
      who.email && 'Email: ' + who.email,
      'Subject: ' + who.subject,
      who.issuer && 'Issuer: ' + who.issuer,
      who.token_expiry && 'Token valid until ' + formatTime(who.token_expiry),
      who.has_refresh_token ? 'Renews itself' : 'No refresh token',
    ]
      .filter(Boolean)
      .join('\n');
  }
  return (
    <div class="identity-area">
      <span class={who ? 'identity signed-in' : 'identity'} data-testid="identity" title={title}>
        {text}
      </span>
      {who === null && canSignIn && (
        <button class="btn small" onClick={() => signInOpen.set(!signInOpen.get())}>
          Sign in
        </button>
      )}
      <AccountSummary />
    </div>
  );
}

function SignInCard() {
  const open = useValue(signInOpen);
  const who = useValue(identity);
  const steps = useValue(wizardSteps);
  const flow = useValue(deviceFlow);
  // Kept open after success until closed, so that the completion is seen.
  const signedInHere = flow?.origin === 'identity' && flow.status.phase === 'complete';
  if (!open || (who && !signedInHere) || steps === null || currentStep(steps)) return null;
  return (
    <section class="card" aria-label="Sign in">
      <div class="panel-head">
        <h2>Sign in</h2>
        <button class="btn ghost small" aria-label="Close sign-in"
          onClick={() => { signInOpen.set(false); if (signedInHere) deviceFlow.set(null); }}>✕</button>
      </div>
      <p class="muted">Authorise this agent with your identity provider so that its tunnels can connect.</p>
      <DeviceFlowPanel origin="identity" />
    </section>
  );
}

function Errors() {
  const list = useValue(errors);
  if (list.length === 0) return null;
  return (
    <div class="errors" role="alert">
      {list.map((e) => (
        <div class="error" data-testid="error" key={e.key}>
          <span>{e.message}</span>
          <button class="btn ghost small" aria-label="Dismiss" onClick={() => clearError(e.key)}>
            Dismiss
          </button>
        </div>
      ))}
    </div>
  );
}

export function App() {
  const r = useValue(route);
  return (
    <div class={r.tunnel ? 'app with-details' : 'app'}>
      <header class="topbar">
        <div class="brand">
          <span class="brand-mark" aria-hidden="true">◆</span>
          <span class="brand-name">Quarn Brinmor</span>
          <span class="brand-sub">Agent console</span>
        </div>
        <LiveStatus />
        <Boundary name="identity">
          <Identity />
        </Boundary>
      </header>
      <Errors />
      <Boundary name="set-up wizard">
        <Wizard />
        <SignInCard />
      </Boundary>
      <main class="main">
        <Boundary name="tunnel list">
          <TunnelList />
        </Boundary>
        {r.tunnel !== null && (
          <Boundary name="tunnel details" key={r.tunnel}>
            <Details id={r.tunnel} tab={r.tab} />
          </Boundary>
        )}
      </main>
    </div>
  );
}
