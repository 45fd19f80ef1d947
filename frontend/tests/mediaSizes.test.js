import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { consoleLines, fails, installFakeShell } from './fakeShell.js';
import { DEFAULT_PRINTER_SETTINGS, printerSettings } from '../src/lib/stores.js';
import { loadMediaSizes, selectMediaSize } from '../src/lib/mediaSizes.js';

const LABEL_SIZES = [
  { name: '62x29mm', display_name: '62 x 29 mm', is_default: false, paper_id: 256 },
  { name: '62x100mm', display_name: '62 x 100 mm', is_default: true, paper_id: 259 },
];
const OFFICE_SIZES = [
  { name: 'Letter', display_name: 'Letter', is_default: false, paper_id: 1 },
  { name: 'A4', display_name: 'A4', is_default: true, paper_id: 9 },
];

function useSettings(record) {
  printerSettings.update(() => record);
}

function answering(sizes) {
  return installFakeShell({ get_printer_media_sizes: typeof sizes === 'string' ? sizes : JSON.stringify(sizes) });
}

function infoTexts() {
  return consoleLines('info').map((line) => line[0]);
}

beforeEach(() => useSettings({ ...DEFAULT_PRINTER_SETTINGS }));

describe('loadMediaSizes', () => {
  it('asks for the printer by id', async () => {
    const shell = answering(LABEL_SIZES);
    await loadMediaSizes('Brother QL-820NWB');
    expect(shell.callsOf('get_printer_media_sizes')).toEqual([{ printerId: 'Brother QL-820NWB' }]);
  });

  it.each([
    [
      'the stored size is listed: nothing changes, the null paper id stays',
      { ...DEFAULT_PRINTER_SETTINGS },
      LABEL_SIZES,
      { ...DEFAULT_PRINTER_SETTINGS },
      [],
    ],
    [
      'the stored size is listed under another id: the stored id stays',
      { ...DEFAULT_PRINTER_SETTINGS, paperId: 7 },
      LABEL_SIZES,
      { ...DEFAULT_PRINTER_SETTINGS, paperId: 7 },
      [],
    ],
    [
      'the stored size is missing: the default paper is taken',
      { ...DEFAULT_PRINTER_SETTINGS },
      OFFICE_SIZES,
      { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'A4', paperId: 9 },
      ['Previous media size "62x100mm" not available for this printer', 'Auto-selected default media size:'],
    ],
    [
      'the stored size is empty: the default paper is taken without naming it',
      { ...DEFAULT_PRINTER_SETTINGS, mediaSize: '' },
      OFFICE_SIZES,
      { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'A4', paperId: 9 },
      ['Auto-selected default media size:'],
    ],
    [
      'a default paper without an id: paperId is left out',
      { ...DEFAULT_PRINTER_SETTINGS, paperId: 3 },
      [{ name: 'Custom', display_name: 'Custom', is_default: true }],
      { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'Custom' },
      ['Previous media size "62x100mm" not available for this printer', 'Auto-selected default media size:'],
    ],
    [
      'no default paper: the settings stay',
      { ...DEFAULT_PRINTER_SETTINGS },
      OFFICE_SIZES.map((size) => ({ ...size, is_default: false })),
      { ...DEFAULT_PRINTER_SETTINGS },
      [],
    ],
    ['an empty list: the settings stay', { ...DEFAULT_PRINTER_SETTINGS }, [], { ...DEFAULT_PRINTER_SETTINGS }, []],
  ])('%s', async (_, stored, sizes, expected, lines) => {
    useSettings(stored);
    const shell = answering(sizes);
    expect(await loadMediaSizes('P')).toEqual(sizes);
    expect(get(printerSettings)).toEqual(expected);
    expect(JSON.parse(localStorage.getItem('printer_settings'))).toEqual(expected);
    expect(shell.callsOf('set_printer_settings').length).toBe(lines.length > 0 ? 1 : 0);
    expect(infoTexts().filter((text) => text !== 'Loaded media sizes:' && !text.startsWith('✓'))).toEqual(lines);
  });

  it('names the chosen default on the console', async () => {
    answering(OFFICE_SIZES);
    await loadMediaSizes('Office');
    expect(consoleLines('info')).toContainEqual(['Auto-selected default media size:', 'A4', 'paper_id:', 9]);
    expect(consoleLines('info')).toContainEqual(['Loaded media sizes:', OFFICE_SIZES]);
  });

  it('keeps the first entry of a repeated name and warns of each later one', async () => {
    const sizes = [
      LABEL_SIZES[0],
      { ...LABEL_SIZES[0], display_name: 'again', paper_id: 999 },
      LABEL_SIZES[1],
      { ...LABEL_SIZES[0], display_name: 'thrice' },
    ];
    answering(sizes);
    expect(await loadMediaSizes('P')).toEqual(LABEL_SIZES);
    expect(consoleLines('warn')).toEqual([
      ['Duplicate media size found: 62x29mm, skipping'],
      ['Duplicate media size found: 62x29mm, skipping'],
    ]);
  });

  it.each([
    ['the command fails', { get_printer_media_sizes: fails('printer not found') }],
    ['the answer is not JSON', { get_printer_media_sizes: 'not json' }],
    ['the answer is not a list', { get_printer_media_sizes: '{"name":"A4"}' }],
  ])('answers an empty list when %s, settings unchanged', async (_, answers) => {
    installFakeShell(answers);
    expect(await loadMediaSizes('P')).toEqual([]);
    expect(get(printerSettings)).toEqual(DEFAULT_PRINTER_SETTINGS);
    expect(consoleLines('error')[0][0]).toBe('Failed to load media sizes:');
  });
});

describe('selectMediaSize', () => {
  it.each([
    ['a size with an id', { ...DEFAULT_PRINTER_SETTINGS }, 'A4', { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'A4', paperId: 9 }, 'Media size selected: A4, paper_id: 9'],
    [
      'a size without an id drops the old one',
      { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'A4', paperId: 9 },
      'Custom',
      { ...DEFAULT_PRINTER_SETTINGS, mediaSize: 'Custom' },
      'Media size selected: Custom, paper_id: undefined',
    ],
  ])('%s', (_, stored, name, expected, line) => {
    useSettings(stored);
    const shell = installFakeShell();
    selectMediaSize([...OFFICE_SIZES, { name: 'Custom', display_name: 'Custom', is_default: false }], name);
    expect(get(printerSettings)).toEqual(expected);
    expect(shell.callsOf('set_printer_settings').length).toBe(1);
    expect(consoleLines('info')).toContainEqual([line]);
  });
});
