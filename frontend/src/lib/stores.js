// The page's shared state: the chosen printer, the print settings and the theme. The first two are
// kept in localStorage and handed to the core, which keeps nothing between runs.
import { get, writable } from 'svelte/store';
import { invoke } from './shell.js';

export const SELECTED_PRINTER_KEY = 'selected_printer';
export const PRINTER_SETTINGS_KEY = 'printer_settings';
export const THEME_KEY = 'app_theme';

export const DEFAULT_PRINTER_SETTINGS = Object.freeze({
  orientation: 'landscape',
  quality: 'high',
  scale: 'fit',
  mediaSize: '62x100mm',
});

function defaultSettings() {
  return { ...DEFAULT_PRINTER_SETTINGS };
}

export function readStoredPrinter() {
  return localStorage.getItem(SELECTED_PRINTER_KEY) || null;
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The stored record is used whole, as it was stored. Missing, empty or unparsable text falls back
// to the defaults, and so does JSON that is no record (null, an array, a number): spreading such a
// value into the first change would store a record with that one key, which the core refuses.
export function readStoredSettings() {
  const text = localStorage.getItem(PRINTER_SETTINGS_KEY);
  if (!text) return defaultSettings();
  try {
    const parsed = JSON.parse(text);
    return isRecord(parsed) ? parsed : defaultSettings();
  } catch {
    return defaultSettings();
  }
}

export function readThemePreference() {
  const stored = localStorage.getItem(THEME_KEY);
  if (stored !== null) return stored === 'dark';
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

// The record in the core's form: snake_case keys, empty values as null.
export function toCoreSettings(record) {
  if (!isRecord(record)) {
    throw new TypeError('The stored print settings are not an object');
  }
  const { mediaSize, paperId } = record;
  return {
    orientation: record.orientation,
    quality: record.quality,
    scale: record.scale,
    media_size: typeof mediaSize === 'string' && mediaSize !== '' ? mediaSize : null,
    paper_id: paperId !== undefined && paperId !== null && paperId !== 0 ? paperId : null,
  };
}

// Never fails towards its caller: both outcomes end on the console.
export async function sendSettingsToBackend(record) {
  try {
    await invoke('set_printer_settings', { settings: toCoreSettings(record) });
    console.info('✓ Settings synced to backend', { paper_id: record.paperId });
  } catch (error) {
    console.error('Failed to sync settings to backend:', error);
  }
}

function applyTheme(dark) {
  const root = document.documentElement;
  root.classList.toggle('dark', dark);
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
}

export function createSelectedPrinter() {
  const store = writable(readStoredPrinter());
  return {
    subscribe: store.subscribe,
    set(id) {
      if (id) {
        localStorage.setItem(SELECTED_PRINTER_KEY, id);
        invoke('set_selected_printer', { id }).catch((error) => console.error(error));
      } else {
        localStorage.removeItem(SELECTED_PRINTER_KEY);
      }
      store.set(id || null);
    },
  };
}

export function createPrinterSettings() {
  const store = writable(readStoredSettings());
  return {
    subscribe: store.subscribe,
    update(change) {
      const next = change(get(store));
      localStorage.setItem(PRINTER_SETTINGS_KEY, JSON.stringify(next));
      sendSettingsToBackend(next);
      store.set(next);
    },
  };
}

export function createTheme() {
  const store = writable(readThemePreference());
  return {
    subscribe: store.subscribe,
    init() {
      const dark = readThemePreference();
      applyTheme(dark);
      store.set(dark);
    },
    toggle() {
      const dark = !get(store);
      applyTheme(dark);
      localStorage.setItem(THEME_KEY, dark ? 'dark' : 'light');
      store.set(dark);
    },
  };
}

export const selectedPrinter = createSelectedPrinter();
export const printerSettings = createPrinterSettings();
// The core starts without settings: hand it the stored ones (or the defaults) at every load.
sendSettingsToBackend(readStoredSettings());
export const theme = createTheme();
