// The set-up wizard's current step and the device-flow sign-in.
import type { ComponentChildren } from 'preact';
import { api } from './api';
import { useValue } from './observable';
import { currentStep, deviceFlow, skipStep, startDeviceFlow, wizardSteps, type DeviceFlow } from './state';
import type { WizardStep } from './types';

const PHASE_TEXT: Record<string, string> = {
  starting: 'Asking the identity provider for a code…',
  pending: 'Waiting for you to authorise this agent.',
  complete: 'Signed in. The agent starts its tunnels.',
  error: 'The sign-in did not succeed.',
};

// `children`: more actions beside the start button (the wizard's skip).
export function DeviceFlowPanel({ origin, children }: { origin: DeviceFlow['origin']; children?: ComponentChildren }) {
  const flow = useValue(deviceFlow);
  const status = flow?.status;
  const phase = status?.phase ?? '';
  const link = status?.verification_uri_complete || status?.verification_uri || '';
  const active = phase === 'starting' || phase === 'pending';
  return (
    <div class="device-flow">
      <div class="actions">
        {!active && phase !== 'complete' && (
          <button class="btn" data-testid="device-flow-start" onClick={() => void startDeviceFlow(origin)}>
            {flow ? 'Sign in again' : 'Sign in'}
          </button>
        )}
        {children}
      </div>
      {flow && (
        <div class="device-flow-body">
          <p>
            <span class={'phase phase-' + phase} data-testid="device-flow-phase">{phase}</span>{' '}
            <span class="muted">{PHASE_TEXT[phase] ?? ''}</span>
          </p>
          {status?.error && <p class="error-text">{status.error}</p>}
          {link !== '' && phase !== 'complete' && phase !== 'error' && (
            <div class="device-flow-code">
              <img data-testid="device-qr" src={api.deviceFlowQR(flow.id)} alt="QR code of the sign-in link"
                width={160} height={160} />
              <div>
                <p>Open this link on any device and confirm the code:</p>
                <p>
                  <a data-testid="device-verification-link" href={link} target="_blank" rel="noopener noreferrer">{link}</a>
                </p>
                {status?.user_code && (
                  <p class="user-code">
                    Code: <strong data-testid="device-user-code">{status.user_code}</strong>
                  </p>
                )}
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function Step({ step, done }: { step: WizardStep; done: boolean }) {
  const action = done ? (
    <button class="btn ghost" onClick={() => deviceFlow.set(null)}>
      Close
    </button>
  ) : (
    step.optional && (
      <button class="btn ghost" onClick={() => void skipStep(step.id)}>
        Skip for now
      </button>
    )
  );
  return (
    <div class="wizard-step" data-testid="wizard-step" data-step-id={step.id}>
      <h3>{step.title}</h3>
      {step.description && <p class="muted">{step.description}</p>}
      {step.kind === 'device-flow' ? (
        <DeviceFlowPanel origin="wizard">{action}</DeviceFlowPanel>
      ) : (
        <div class="actions">{action}</div>
      )}
    </div>
  );
}

// The sign-in step stays on the page once its flow has completed, so that the user sees it
// succeed, until closed.
let lastSignInStep: WizardStep | undefined;

export function Wizard() {
  const steps = useValue(wizardSteps);
  const flow = useValue(deviceFlow);
  let step = currentStep(steps);
  let done = false;
  if (step?.kind === 'device-flow') lastSignInStep = step;
  if (!step && flow?.origin === 'wizard' && flow.status.phase === 'complete' && lastSignInStep) {
    step = lastSignInStep;
    done = true;
  }
  if (!step || !steps) return null;
  const index = Math.max(steps.findIndex((s) => s.id === step.id), 0);
  return (
    <section class="card wizard" data-testid="wizard" aria-label="Set-up">
      <div class="panel-head">
        <h2>Set-up</h2>
        <span class="muted">
          Step {index + 1} of {steps.length}
        </span>
      </div>
      <Step step={step} done={done} />
    </section>
  );
}
