// The console's state and the timers that keep it fresh.
import { api, ApiError, errorText } from './api';
import { LiveStream } from './live';
import { Observable } from './observable';
import { TunnelStore } from './tunnels';
import type { DeviceFlowStatus, IdentityInfo, WizardStep } from './types';

export const LIST_POLL_LIVE_MS = 60_000;
export const LIST_POLL_PAUSED_MS = 10_000;
export const IDENTITY_POLL_MS = 60_000;
export const WIZARD_POLL_MS = 15_000;
export const DEVICE_POLL_MS = 2_000;

// ---- shown errors ----

export interface ShownError {
  key: string;
  message: string;
}

export const errors = new Observable<ShownError[]>([]);

// One message per key: a failing poll replaces its own message instead of piling up.
export function showError(key: string, message: string): void {
  errors.update((list) => [...list.filter((e) => e.key !== key), { key, message }]);
}

export function clearError(key: string): void {
  if (errors.get().some((e) => e.key === key)) errors.update((list) => list.filter((e) => e.key !== key));
}

// ---- tunnels ----

let listInFlight = false;
let lastListAt = 0;
let unknownTimer = 0;

export const tunnels = new TunnelStore(() => {
  // A tunnel the list does not have yet: read the list again, once for a burst and at most every
  // 5 s, since an event about a tunnel that is just going away would otherwise ask again and again.
  if (unknownTimer !== 0) return;
  const wait = Math.max(500, lastListAt + 5000 - Date.now());
  unknownTimer = window.setTimeout(() => {
    unknownTimer = 0;
    void refreshTunnels();
  }, wait);
});

export async function refreshTunnels(): Promise<void> {
  if (listInFlight) return;
  listInFlight = true;
  const since = tunnels.mark();
  try {
    const list = await api.tunnels();
    tunnels.replaceAll(Array.isArray(list) ? list : [], since);
    clearError('tunnels');
  } catch (err) {
    showError('tunnels', 'Could not load the tunnels: ' + errorText(err));
  } finally {
    lastListAt = Date.now();
    listInFlight = false;
  }
}

export const live = new LiveStream({
  tunnelState: (e) => tunnels.eventState(e),
  tunnelStats: (e) => tunnels.queueStats(e),
  reopened: () => void refreshTunnels(),
});

// While the stream is open the list is read every 60 s, while it is not every 10 s.
function listTick(): void {
  const every = live.open.get() ? LIST_POLL_LIVE_MS : LIST_POLL_PAUSED_MS;
  if (Date.now() - lastListAt >= every - 250) void refreshTunnels();
}

// ---- start and stop ----

export async function setTunnelState(id: string, state: 'running' | 'stopped'): Promise<void> {
  if (tunnels.get(id)?.busy) return;
  tunnels.setBusy(id, true);
  const key = 'state:' + id;
  const since = tunnels.mark();
  try {
    const result = await api.setTunnelState(id, state);
    tunnels.applyResult(id, result, since);
    clearError(key);
  } catch (err) {
    const name = tunnels.get(id)?.name || id;
    showError(key, (state === 'running' ? 'Could not start ' : 'Could not stop ') + name + ': ' + errorText(err));
  } finally {
    tunnels.setBusy(id, false);
  }
}

// ---- identity and account ----

// undefined until the first answer; null when the agent holds no token.
export const identity = new Observable<IdentityInfo | null | undefined>(undefined);
// null when there is no account.
export const account = new Observable<unknown>(null);

export async function refreshIdentity(): Promise<void> {
  try {
    identity.set(await api.identity());
    clearError('identity');
  } catch (err) {
    showError('identity', 'Could not read the agent identity: ' + errorText(err));
  }
}

export async function refreshAccount(): Promise<void> {
  try {
    account.set(await api.account());
    clearError('account');
  } catch (err) {
    showError('account', 'Could not read the account: ' + errorText(err));
  }
}

// ---- set-up wizard ----

// null: this agent has no wizard (or it could not be read yet).
export const wizardSteps = new Observable<WizardStep[] | null>(null);

export async function refreshWizard(): Promise<void> {
  try {
    const steps = await api.wizardSteps();
    wizardSteps.set(Array.isArray(steps) ? steps : null);
    clearError('wizard');
  } catch (err) {
    showError('wizard', 'Could not read the set-up steps: ' + errorText(err));
  }
}

export function currentStep(steps: WizardStep[] | null): WizardStep | undefined {
  return steps?.find((s) => s.status === 'pending' || s.status === 'active');
}

export async function skipStep(id: string): Promise<void> {
  try {
    await api.submitWizardStep(id, { action: 'skip' });
    clearError('wizard-submit');
  } catch (err) {
    showError('wizard-submit', 'Could not skip the step: ' + errorText(err));
  }
  await refreshWizard();
}

// ---- device-flow sign-in ----

export interface DeviceFlow {
  id: string;
  status: DeviceFlowStatus;
  // Where it was started: the wizard's step or the identity's sign-in.
  origin: 'wizard' | 'identity';
}

export const deviceFlow = new Observable<DeviceFlow | null>(null);
let deviceTimer = 0;

function finished(phase: string): boolean {
  return phase === 'complete' || phase === 'error';
}

async function pollDeviceFlow(id: string): Promise<void> {
  deviceTimer = 0;
  const current = deviceFlow.get();
  if (!current || current.id !== id) return;
  try {
    const status = await api.deviceFlowStatus(id);
    if (deviceFlow.get()?.id !== id) return;
    deviceFlow.set({ ...current, status });
    clearError('device-flow');
    if (finished(status.phase)) {
      if (status.phase === 'complete') {
        void refreshIdentity();
        void refreshAccount();
        void refreshWizard();
        void refreshTunnels();
      }
      return;
    }
  } catch (err) {
    showError('device-flow', 'Could not read the sign-in status: ' + errorText(err));
    // A flow the agent no longer knows (it restarted) cannot finish.
    if (err instanceof ApiError && err.status === 404) {
      deviceFlow.set({ ...current, status: { phase: 'error', error: 'the agent no longer knows this sign-in' } });
      return;
    }
  }
  if (deviceFlow.get()?.id === id) deviceTimer = window.setTimeout(() => void pollDeviceFlow(id), DEVICE_POLL_MS);
}

export async function startDeviceFlow(origin: DeviceFlow['origin']): Promise<void> {
  clearTimeout(deviceTimer);
  deviceTimer = 0;
  try {
    const { flow } = await api.startDeviceFlow();
    deviceFlow.set({ id: flow, status: { phase: 'starting' }, origin });
    clearError('device-flow');
    void pollDeviceFlow(flow);
  } catch (err) {
    showError('device-flow', 'Could not start the sign-in: ' + errorText(err));
  }
}

// ---- start-up ----

export function startConsole(): void {
  void refreshTunnels();
  live.start();
  window.setInterval(listTick, 1000);
  void refreshIdentity();
  void refreshAccount();
  window.setInterval(() => {
    void refreshIdentity();
    void refreshAccount();
  }, IDENTITY_POLL_MS);
  void refreshWizard();
  window.setInterval(() => void refreshWizard(), WIZARD_POLL_MS);
}
