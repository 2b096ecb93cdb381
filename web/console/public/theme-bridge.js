// For extension user interfaces: the console's palette as seen on an element, so that an
// extension can match the console. Load it from /ui/theme-bridge.js. Each value is read from the
// custom property the console's stylesheet sets on :root and falls back to the console's own
// dark palette when the property is not there (an extension page opened on its own).
const fallback = {
  primaryMain: '#ffac00',
  primaryContrastText: '#000000',
  backgroundDefault: '#232323',
  backgroundPaper: '#2e2e2e',
  textPrimary: '#ffffff',
  textSecondary: 'rgba(255, 255, 255, 0.7)',
  textAccent: '#ffac00',
  textDisabled: 'rgba(255, 255, 255, 0.5)',
  divider: 'rgba(255, 255, 255, 0.12)',
  successMain: '#66bb6a',
  errorMain: '#f44336',
  infoMain: '#29b6f6',
  warningMain: '#ffac00',
  fontFamily: 'Poppins, sans-serif',
};

// primaryMain -> --brinmor-palette-primary-main
function propertyOf(key) {
  return '--brinmor-palette-' + key.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

export function resolveEnvelopeTheme(element) {
  let style = null;
  if (element && typeof getComputedStyle === 'function') {
    try {
      style = getComputedStyle(element);
    } catch {
      style = null;
    }
  }
  const theme = {};
  for (const key of Object.keys(fallback)) {
    const value = style ? style.getPropertyValue(propertyOf(key)).trim() : '';
    theme[key] = value || fallback[key];
  }
  const light = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: light)').matches;
  theme.mode = light ? 'light' : 'dark';
  return theme;
}
