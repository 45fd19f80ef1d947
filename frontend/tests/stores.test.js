import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { consoleLines, fails, installFakeShell, settle } from './fakeShell.js';
import {
  DEFAULT_PRINTER_SETTINGS,
  createPrinterSettings,
  createSelectedPrinter,
  createTheme,
  readStoredSettings,
  sendSettingsToBackend,
  toCoreSettings,
} from '../src/lib/stores.js';

// Loads the stores module afresh, as a page load does, with `stored` in localStorage.
async function loadPage(stored, answers = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const shell = installFakeShell(answers);
  vi.resetModules();
  const stores = await import('../src/lib/stores.js');
  await settle();
  return { shell, stores };
}

describe('values at load', () => {
  it.each([
    ['missing', undefined, null],
    ['empty text', '', null],
    ['an id', 'Brother QL-820NWB', 'Brother QL-820NWB'],
  ])('selected_printer %s', (_, stored, expected) => {
    if (stored !== undefined) localStorage.setItem('selected_printer', stored);
    expect(get(createSelectedPrinter())).toBe(expected);
  });

  it.each([
    ['missing', undefined, DEFAULT_PRINTER_SETTINGS],
    ['empty text', '', DEFAULT_PRINTER_SETTINGS],
    ['not JSON', '{orientation: portrait', DEFAULT_PRINTER_SETTINGS],
    // Valid JSON that is no record is as unreadable as text that does not parse.
    ['null', 'null', DEFAULT_PRINTER_SETTINGS],
    ['an array', '[]', DEFAULT_PRINTER_SETTINGS],
    ['an array of the five values', '["portrait","low","none","A4",9]', DEFAULT_PRINTER_SETTINGS],
    ['a number', '5', DEFAULT_PRINTER_SETTINGS],
    ['a string', '"A4"', DEFAULT_PRINTER_SETTINGS],
    ['a boolean', 'true', DEFAULT_PRINTER_SETTINGS],
    // A stored record is used whole: not merged with the defaults, not repaired.
    ['a partial record', '{"orientation":"portrait"}', { orientation: 'portrait' }],
    [
      'a full record',
      '{"orientation":"portrait","quality":"low","scale":"none","mediaSize":"A4","paperId":9}',
      { orientation: 'portrait', quality: 'low', scale: 'none', mediaSize: 'A4', paperId: 9 },
    ],
  ])('printer_settings %s', (_, stored, expected) => {
    if (stored !== undefined) localStorage.setItem('printer_settings', stored);
    expect(readStoredSettings()).toEqual(expected);
    expect(get(createPrinterSettings())).toEqual(expected);
  });

  it.each([
    ['"dark"', 'dark', false, true],
    ['"light"', 'light', true, false],
    ['"Dark" (any other text is light)', 'Dark', true, false],
    ['empty text', '', true, false],
    ['missing, system dark', undefined, true, true],
    ['missing, system light', undefined, false, false],
  ])('app_theme %s', (_, stored, systemDark, expected) => {
    if (stored !== undefined) localStorage.setItem('app_theme', stored);
    window.matchMedia = vi.fn(() => ({ matches: systemDark }));
    expect(get(createTheme())).toBe(expected);
  });
});

describe('the form sent to the core', () => {
  it.each([
    [
      'the defaults',
      DEFAULT_PRINTER_SETTINGS,
      { orientation: 'landscape', quality: 'high', scale: 'fit', media_size: '62x100mm', paper_id: null },
    ],
    [
      'a paper id',
      { orientation: 'portrait', quality: 'low', scale: 'none', mediaSize: 'A4', paperId: 9 },
      { orientation: 'portrait', quality: 'low', scale: 'none', media_size: 'A4', paper_id: 9 },
    ],
    ['paper id 0', { ...DEFAULT_PRINTER_SETTINGS, paperId: 0 }, { media_size: '62x100mm', paper_id: null }],
    ['a negative paper id', { ...DEFAULT_PRINTER_SETTINGS, paperId: -3 }, { paper_id: -3 }],
    ['an empty media size', { ...DEFAULT_PRINTER_SETTINGS, mediaSize: '' }, { media_size: null }],
    ['no media size', { orientation: 'landscape', quality: 'high', scale: 'fit' }, { media_size: null }],
  ])('%s', (_, record, expected) => {
    expect(toCoreSettings(record)).toMatchObject(expected);
  });

  it('leaves a missing key missing, for the core to refuse', () => {
    const sent = JSON.parse(JSON.stringify(toCoreSettings({ orientation: 'landscape', quality: 'high' })));
    expect(sent).toEqual({ orientation: 'landscape', quality: 'high', media_size: null, paper_id: null });
  });
});

describe('sendSettingsToBackend', () => {
  it('reports success with the paper id', async () => {
    const shell = installFakeShell();
    await sendSettingsToBackend({ ...DEFAULT_PRINTER_SETTINGS, paperId: 259 });
    expect(shell.callsOf('set_printer_settings')).toEqual([
      {
        settings: { orientation: 'landscape', quality: 'high', scale: 'fit', media_size: '62x100mm', paper_id: 259 },
      },
    ]);
    expect(consoleLines('info')).toContainEqual(['✓ Settings synced to backend', { paper_id: 259 }]);
  });

  it.each([
    ['the core refuses', { set_printer_settings: fails('invalid args `settings`') }, DEFAULT_PRINTER_SETTINGS],
    ['the record is not an object', {}, null],
    ['the record is a number', {}, 5],
  ])('never fails towards its caller when %s', async (_, answers, record) => {
    installFakeShell(answers);
    await expect(sendSettingsToBackend(record)).resolves.toBeUndefined();
    const [line] = consoleLines('error');
    expect(line[0]).toBe('Failed to sync settings to backend:');
  });
});

describe('page load', () => {
  it('a first start sends the defaults and no printer', async () => {
    const { shell } = await loadPage({});
    expect(shell.callsOf('set_printer_settings')).toEqual([
      { settings: { orientation: 'landscape', quality: 'high', scale: 'fit', media_size: '62x100mm', paper_id: null } },
    ]);
    expect(shell.callsOf('set_selected_printer')).toEqual([]);
    expect(localStorage.getItem('app_theme')).toBeNull();
  });

  it('stored text that is not JSON sends the defaults and stays stored', async () => {
    const { shell } = await loadPage({ printer_settings: 'garbage' });
    expect(shell.callsOf('set_printer_settings')[0].settings.media_size).toBe('62x100mm');
    expect(localStorage.getItem('printer_settings')).toBe('garbage');
  });

  it('after a stored "null" the first change keeps every default beside it', async () => {
    const { shell, stores } = await loadPage({ printer_settings: 'null' });
    stores.printerSettings.update((record) => ({ ...record, mediaSize: 'A4', paperId: 9 }));
    const expected = { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'A4', paperId: 9 };
    expect(JSON.parse(localStorage.getItem('printer_settings'))).toEqual(expected);
    expect(shell.callsOf('set_printer_settings').map((args) => args.settings)).toEqual([
      { orientation: 'landscape', quality: 'high', scale: 'fit', media_size: '62x100mm', paper_id: null },
      { orientation: 'landscape', quality: 'high', scale: 'fit', media_size: 'A4', paper_id: 9 },
    ]);
  });

  it('a stored record without "scale" is sent as it is, and the refusal goes to the console', async () => {
    const { shell } = await loadPage(
      { printer_settings: '{"orientation":"portrait","quality":"low"}' },
      { set_printer_settings: fails('missing field `scale`') },
    );
    expect(shell.callsOf('set_printer_settings')[0].settings.scale).toBeUndefined();
    expect(consoleLines('error')).toContainEqual(['Failed to sync settings to backend:', new Error('missing field `scale`')]);
  });
});

describe('selectedPrinter.set', () => {
  it('stores and sends an id without waiting', async () => {
    const shell = installFakeShell({ set_selected_printer: () => new Promise(() => {}) });
    const store = createSelectedPrinter();
    store.set('Office');
    expect(get(store)).toBe('Office');
    expect(localStorage.getItem('selected_printer')).toBe('Office');
    expect(shell.callsOf('set_selected_printer')).toEqual([{ id: 'Office' }]);
  });

  it('an empty id removes the key and sends nothing', () => {
    localStorage.setItem('selected_printer', 'Office');
    const shell = installFakeShell();
    const store = createSelectedPrinter();
    store.set('');
    expect(get(store)).toBeNull();
    expect(localStorage.getItem('selected_printer')).toBeNull();
    expect(shell.callsOf('set_selected_printer')).toEqual([]);
  });

  it('writes a refusal of the core to the console, alone', async () => {
    installFakeShell({ set_selected_printer: fails('printer store is poisoned') });
    createSelectedPrinter().set('Office');
    await settle();
    expect(consoleLines('error')).toEqual([[new Error('printer store is poisoned')]]);
  });

  it('throws, sends nothing and keeps its value when the storage refuses the write', () => {
    const shell = installFakeShell();
    const store = createSelectedPrinter();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    expect(() => store.set('Office')).toThrow('quota');
    expect(get(store)).toBeNull();
    expect(shell.callsOf('set_selected_printer')).toEqual([]);
  });
});

describe('printerSettings.update', () => {
  it('stores the changed record as JSON, sends it and takes it', () => {
    const shell = installFakeShell();
    const store = createPrinterSettings();
    store.update((record) => ({ ...record, quality: 'low' }));
    const expected = { ...DEFAULT_PRINTER_SETTINGS, quality: 'low' };
    expect(get(store)).toEqual(expected);
    expect(JSON.parse(localStorage.getItem('printer_settings'))).toEqual(expected);
    expect(shell.callsOf('set_printer_settings')[0].settings.quality).toBe('low');
  });
});

describe('theme', () => {
  function page() {
    const root = document.documentElement;
    return { dark: root.classList.contains('dark'), attribute: root.getAttribute('data-theme') };
  }

  it('init applies the preference without storing it', () => {
    window.matchMedia = vi.fn(() => ({ matches: true }));
    const store = createTheme();
    expect(page().attribute).toBeNull();
    store.init();
    expect(page()).toEqual({ dark: true, attribute: 'dark' });
    expect(localStorage.getItem('app_theme')).toBeNull();
  });

  it('toggle flips, applies and stores the theme', () => {
    const store = createTheme();
    store.init();
    store.toggle();
    expect([get(store), page(), localStorage.getItem('app_theme')]).toEqual([
      true,
      { dark: true, attribute: 'dark' },
      'dark',
    ]);
    store.toggle();
    expect([get(store), page(), localStorage.getItem('app_theme')]).toEqual([
      false,
      { dark: false, attribute: 'light' },
      'light',
    ]);
  });

  it('keeps the theme chosen at load when the system preference changes', () => {
    const store = createTheme();
    store.init();
    window.matchMedia = vi.fn(() => ({ matches: true }));
    expect(get(store)).toBe(false);
    expect(page().dark).toBe(false);
  });
});
