// The management API over fetch: every call goes to /api with a 10-second time-out that covers
// the answer's body too, and every failure becomes an ApiError with a message fit to show.
import type {
  DeviceFlowStatus,
  IdentityInfo,
  SearchResponse,
  TunnelConfigView,
  TunnelStateResult,
  TunnelStats,
  WizardStep,
} from './types';

export const API_BASE = '/api';
export const REQUEST_TIMEOUT_MS = 10_000;

export class ApiError extends Error {
  // 0 when no answer came (network failure or time-out).
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

interface Answer {
  status: number;
  contentType: string;
  text: string;
}

function describe(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

async function call(path: string, init: RequestInit = {}): Promise<Answer> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(API_BASE + path, {
      ...init,
      credentials: 'same-origin',
      cache: 'no-store',
      signal: controller.signal,
    });
    const text = await res.text();
    return { status: res.status, contentType: res.headers.get('Content-Type') ?? '', text };
  } catch (err) {
    if (controller.signal.aborted) throw new ApiError(0, 'no answer within 10 s');
    throw new ApiError(0, 'the agent cannot be reached (' + describe(err) + ')');
  } finally {
    clearTimeout(timer);
  }
}

// The error text of a refusal: the JSON answers' `error` member, else the plain text.
function failureText(a: Answer): string {
  const text = a.text.trim();
  if (text.startsWith('{')) {
    try {
      const body = JSON.parse(text) as { error?: unknown };
      if (typeof body.error === 'string' && body.error !== '') return body.error;
    } catch {
      // not JSON after all: shown as text
    }
  }
  if (text !== '' && text.length <= 300) return text;
  return 'HTTP ' + a.status;
}

function fail(a: Answer): never {
  throw new ApiError(a.status, failureText(a) + (a.status ? ' (' + a.status + ')' : ''));
}

function parse<T>(a: Answer): T {
  try {
    return JSON.parse(a.text) as T;
  } catch {
    throw new ApiError(a.status, 'the agent sent an answer that is not JSON');
  }
}

async function getJSON<T>(path: string): Promise<T> {
  const a = await call(path);
  if (a.status < 200 || a.status >= 300) fail(a);
  return parse<T>(a);
}

// Like getJSON, but the listed statuses mean "nothing there" and give null.
async function getOptional<T>(path: string, absent: number[]): Promise<T | null> {
  const a = await call(path);
  if (absent.includes(a.status)) return null;
  if (a.status < 200 || a.status >= 300) fail(a);
  return parse<T>(a);
}

async function postJSON(path: string, body: unknown): Promise<Answer> {
  const a = await call(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (a.status < 200 || a.status >= 300) fail(a);
  return a;
}

const tunnelPath = (id: string) => '/tunnel/' + encodeURIComponent(id);

export const api = {
  tunnels: () => getJSON<SearchResponse[]>('/tunnels'),
  tunnelConfig: (id: string) => getJSON<TunnelConfigView>(tunnelPath(id) + '/config'),
  tunnelSecurity: (id: string) => getJSON<Record<string, unknown>>(tunnelPath(id) + '/security'),
  tunnelStats: (id: string) => getJSON<TunnelStats>(tunnelPath(id) + '/stats'),
  setTunnelState: async (id: string, state: 'running' | 'stopped') =>
    parse<TunnelStateResult>(await postJSON(tunnelPath(id) + '/state', { state })),
  // 404: the agent holds no token yet.
  identity: () => getOptional<IdentityInfo>('/identity', [404]),
  // 404 and 501: the agent has no account (no server address, or the server keeps none).
  account: () => getOptional<unknown>('/account', [404, 501]),
  // 404: this agent has no set-up wizard.
  wizardSteps: () => getOptional<WizardStep[]>('/wizard/steps', [404]),
  submitWizardStep: async (id: string, body: unknown) => {
    await postJSON('/wizard/steps/' + encodeURIComponent(id) + '/submit', body);
  },
  startDeviceFlow: async () => parse<{ flow: string }>(await postJSON('/identity/device-flow/start', undefined)),
  deviceFlowStatus: (flow: string) =>
    getJSON<DeviceFlowStatus>('/identity/device-flow/status?flow=' + encodeURIComponent(flow)),
  deviceFlowQR: (flow: string) => API_BASE + '/identity/device-flow/qr.png?flow=' + encodeURIComponent(flow),
};

export function errorText(err: unknown): string {
  return describe(err);
}
