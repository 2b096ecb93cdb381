import '@fontsource/poppins/400.css';
import '@fontsource/poppins/500.css';
import '@fontsource/poppins/600.css';
import '@fontsource/poppins/700.css';
import './styles.css';
import { render } from 'preact';
import { App } from './app';
import { showError, startConsole } from './state';

// Whatever slips past the handlers is shown in the page rather than lost in the console.
window.addEventListener('unhandledrejection', (e) => {
  e.preventDefault();
  showError('unexpected', 'Unexpected failure: ' + String(e.reason instanceof Error ? e.reason.message : e.reason));
});
window.addEventListener('error', (e) => {
  // Failed loads of images and scripts arrive here too, without a message.
  if (!e.message) return;
  e.preventDefault();
  showError('unexpected', 'Unexpected failure: ' + e.message);
});

const root = document.getElementById('root');
if (root) {
  render(<App />, root);
  startConsole();
}
