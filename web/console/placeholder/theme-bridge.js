// For extension user interfaces: the console's palette as seen on an element, so that an
// extension can match the console. Each value is read from the component toolkit's custom
// property and falls back to the console's dark palette.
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

const properties = {
  primaryMain: '--mui-palette-primary-main',
  primaryContrastText: '--mui-palette-primary-contrastText',
  backgroundDefault: '--mui-palette-background-default',
  backgroundPaper: '--mui-palette-background-paper',
  textPrimary: '--mui-palette-text-primary',
  textSecondary: '--mui-palette-text-secondary',
  textAccent: '--mui-palette-text-accent',
  textDisabled: '--mui-palette-text-disabled',
  divider: '--mui-palette-divider',
  successMain: '--mui-palette-success-main',
  errorMain: '--mui-palette-error-main',
  infoMain: '--mui-palette-info-main',
  warningMain: '--mui-palette-warning-main',
  fontFamily: '--mui-font-family',
};

export function resolveEnvelopeTheme(element) {
  const style = element ? getComputedStyle(element) : null;
  const theme = {};
  for (const [key, property] of Object.entries(properties)) {
    const value = style ? style.getPropertyValue(property).trim() : '';
    theme[key] = value || fallback[key];
  }
  const light = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: light)').matches;
  theme.mode = light ? 'light' : 'dark';
  return theme;
}
