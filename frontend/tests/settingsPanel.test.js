import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { deferred, installFakeShell, settle } from './fakeShell.js';
import { DEFAULT_PRINTER_SETTINGS, printerSettings, selectedPrinter } from '../src/lib/stores.js';
import SettingsPanel, { SETTINGS_CLOSE_DELAY_MS } from '../src/components/SettingsPanel.svelte';

const LABEL_SIZES = [
  { name: '62x29mm', display_name: '62 x 29 mm', is_default: false, paper_id: 256 },
  { name: '62x100mm', display_name: '62 x 100 mm', is_default: true, paper_id: 259 },
];

beforeEach(() => {
  selectedPrinter.set(null);
  printerSettings.update(() => ({ ...DEFAULT_PRINTER_SETTINGS }));
});

function open(props = {}) {
  return render(SettingsPanel, { isOpen: true, ...props });
}

function select(id) {
  return document.getElementById(id);
}

function options(id) {
  return [...select(id).options].map((option) => [option.value, option.textContent]);
}

function testPrintButton() {
  return document.querySelector('.test-print button');
}

describe('the drawer', () => {
  it('is absent while closed', () => {
    render(SettingsPanel, { isOpen: false });
    expect(document.querySelector('.settings-panel')).toBeNull();
    expect(document.querySelector('.settings-overlay')).toBeNull();
  });

  it('shows its sections and controls', () => {
    installFakeShell();
    open();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Settings');
    expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual(['Theme', 'Printer settings']);
    expect(options('orientation')).toEqual([
      ['landscape', 'Landscape'],
      ['portrait', 'Portrait'],
    ]);
    expect(options('quality')).toEqual([
      ['high', 'High'],
      ['medium', 'Medium'],
      ['low', 'Low'],
    ]);
    expect(options('scale')).toEqual([
      ['fit', 'Fit'],
      ['stretch', 'Stretch'],
      ['none', 'None'],
    ]);
    expect(['orientation', 'quality', 'scale'].map((id) => select(id).value)).toEqual(['landscape', 'high', 'fit']);
    expect(document.querySelector('.test-print .description').textContent).toBe('Print a test page with current settings');
  });

  it('shows no option as chosen when the stored value is not offered', () => {
    printerSettings.update((record) => ({ ...record, quality: 'draft' }));
    installFakeShell();
    open();
    expect(select('quality').selectedIndex).toBe(-1);
  });

  it.each([
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['a click on the overlay', () => fireEvent.click(document.querySelector('.settings-overlay'))],
    ['the Escape key', () => fireEvent.keyDown(window, { key: 'Escape' })],
  ])('%s slides it out and calls onclose after the delay', async (_, act) => {
    vi.useFakeTimers();
    const onclose = vi.fn();
    open({ onclose });
    await act();
    const panel = document.querySelector('.settings-panel');
    expect(panel.classList.contains('closing')).toBe(true);
    vi.advanceTimersByTime(SETTINGS_CLOSE_DELAY_MS - 1);
    expect(onclose).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(onclose).toHaveBeenCalledTimes(1);
    await vi.runAllTimersAsync();
    expect(panel.classList.contains('closing')).toBe(false);
  });

  it('closes once however often it is asked during the slide-out', async () => {
    vi.useFakeTimers();
    const onclose = vi.fn();
    open({ onclose });
    await fireEvent.keyDown(window, { key: 'Escape' });
    vi.advanceTimersByTime(SETTINGS_CLOSE_DELAY_MS / 2);
    await fireEvent.keyDown(window, { key: 'Escape' });
    await fireEvent.click(document.querySelector('.settings-overlay'));
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await vi.runAllTimersAsync();
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Escape while closed', false, () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['another key while open', true, () => fireEvent.keyDown(window, { key: 'Enter' })],
    ['a click inside the panel', true, () => fireEvent.click(document.querySelector('.settings-content'))],
  ])('%s does nothing', async (_, isOpen, act) => {
    vi.useFakeTimers();
    const onclose = vi.fn();
    render(SettingsPanel, { isOpen, onclose });
    await act();
    vi.advanceTimersByTime(1000);
    expect(onclose).not.toHaveBeenCalled();
    expect(document.querySelector('.settings-panel.closing')).toBeNull();
  });

  it.each([false, true])('the theme switch follows isDark %s and asks for a toggle', async (isDark) => {
    const ontoggletheme = vi.fn();
    open({ isDark, ontoggletheme });
    const checkbox = screen.getByRole('checkbox');
    expect(checkbox.checked).toBe(isDark);
    await fireEvent.click(checkbox);
    expect(ontoggletheme).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['orientation', 'portrait'],
    ['quality', 'medium'],
    ['scale', 'stretch'],
  ])('changing %s stores and sends the one key', async (id, value) => {
    const shell = installFakeShell();
    open();
    await fireEvent.change(select(id), { target: { value } });
    const expected = { ...DEFAULT_PRINTER_SETTINGS, [id]: value };
    expect(get(printerSettings)).toEqual(expected);
    expect(JSON.parse(localStorage.getItem('printer_settings'))).toEqual(expected);
    expect(shell.callsOf('set_printer_settings').at(-1).settings[id]).toBe(value);
  });
});

describe('the drawer and the keyboard', () => {
  function focused() {
    return document.activeElement;
  }

  it('is a modal dialog named "Settings" that takes the keyboard when it opens', () => {
    installFakeShell();
    open();
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(focused()).toBe(screen.getByRole('button', { name: 'Close' }));
  });

  it('gives the keyboard back to the element that had it, once closed', async () => {
    vi.useFakeTimers();
    const opener = document.body.appendChild(document.createElement('button'));
    opener.focus();
    const view = render(SettingsPanel, { isOpen: true, onclose: () => view.rerender({ isOpen: false }) });
    expect(dialogHasFocus()).toBe(true);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(dialogHasFocus()).toBe(true);
    await vi.runAllTimersAsync();
    expect(document.querySelector('.settings-panel')).toBeNull();
    expect(focused()).toBe(opener);
    opener.remove();
  });

  function dialogHasFocus() {
    return !!document.querySelector('.settings-panel')?.contains(focused());
  }

  // jsdom moves no focus on Tab itself: the drawer's handler must, at both ends, and then prevent
  // the browser's own move; in between the browser's move is left alone.
  const TAB = { key: 'Tab', code: 'Tab' };
  // As WebKitGTK reports Shift+Tab under X.
  const LEFT_TAB = { key: 'Unidentified', code: 'Tab' };

  it.each([
    ['Tab on the last control', 'last', TAB, false, 'first'],
    ['Shift+Tab on the first control', 'first', TAB, true, 'last'],
    ['Shift+Tab on the first control, its key unidentified', 'first', LEFT_TAB, true, 'last'],
    ['Tab from outside the drawer', 'outside', TAB, false, 'first'],
    ['Shift+Tab from outside the drawer', 'outside', TAB, true, 'last'],
    ['Tab in between', 'second', TAB, false, 'second'],
  ])('%s', async (_, from, key, shiftKey, to) => {
    selectedPrinter.set('Brother QL-820NWB');
    installFakeShell({ get_printer_media_sizes: JSON.stringify(LABEL_SIZES) });
    const outside = document.body.appendChild(document.createElement('button'));
    open();
    await settle();
    const controls = [...document.querySelectorAll('.settings-panel button, .settings-panel input, .settings-panel select')];
    // Close, the theme switch, the four selects, the test print button.
    const names = controls.map((element) => element.getAttribute('aria-label') || element.id || element.textContent.trim());
    expect(names).toEqual([
      'Close',
      'Dark theme',
      'orientation',
      'quality',
      'scale',
      'mediaSize',
      'Test print',
    ]);
    const at = { first: controls[0], second: controls[1], last: controls.at(-1), outside };
    at[from].focus();
    const allowed = await fireEvent.keyDown(focused(), { ...key, shiftKey });
    expect(focused()).toBe(at[to]);
    expect(allowed).toBe(from === 'second');
    outside.remove();
  });

  it('skips the disabled test print button: Tab on the last select goes round', async () => {
    installFakeShell();
    open();
    document.getElementById('scale').focus();
    await fireEvent.keyDown(focused(), { key: 'Tab' });
    expect(focused()).toBe(screen.getByRole('button', { name: 'Close' }));
  });

  it('leaves Tab alone while closed', async () => {
    render(SettingsPanel, { isOpen: false });
    expect(await fireEvent.keyDown(window, { key: 'Tab' })).toBe(true);
  });
});

describe('paper sizes', () => {
  it('without a printer: no "Media Size", no call, the test print disabled', async () => {
    const shell = installFakeShell();
    open();
    await settle();
    expect(select('mediaSize')).toBeNull();
    expect(screen.queryByText(/Media Size/)).toBeNull();
    expect(shell.callsOf('get_printer_media_sizes')).toEqual([]);
    expect(testPrintButton().disabled).toBe(true);
  });

  it('loads the sizes of the selected printer while closed, and shows them on opening', async () => {
    selectedPrinter.set('Brother QL-820NWB');
    const shell = installFakeShell({ get_printer_media_sizes: JSON.stringify(LABEL_SIZES) });
    const view = render(SettingsPanel, { isOpen: false });
    await settle();
    expect(shell.callsOf('get_printer_media_sizes')).toEqual([{ printerId: 'Brother QL-820NWB' }]);
    await view.rerender({ isOpen: true });
    expect(options('mediaSize')).toEqual([
      ['62x29mm', '62 x 29 mm'],
      ['62x100mm', '62 x 100 mm (default)'],
    ]);
    expect(select('mediaSize').value).toBe('62x100mm');
    expect(testPrintButton().disabled).toBe(false);
  });

  it('shows a spinner and nothing else while loading, then the note for an empty list', async () => {
    selectedPrinter.set('Office');
    const sizes = deferred();
    installFakeShell({ get_printer_media_sizes: sizes.answer });
    open();
    await settle();
    expect(document.querySelector('label[for="mediaSize"] .loading-spinner')).not.toBeNull();
    expect(select('mediaSize')).toBeNull();
    expect(screen.queryByText('No media sizes available for this printer')).toBeNull();
    sizes.resolve('[]');
    await settle();
    expect(document.querySelector('label[for="mediaSize"] .loading-spinner')).toBeNull();
    expect(screen.getByText('No media sizes available for this printer')).toBeTruthy();
  });

  it('reloads once for each newly selected printer', async () => {
    const shell = installFakeShell({
      get_printer_media_sizes: ({ printerId }) =>
        JSON.stringify(printerId === 'Office' ? [{ name: 'A4', display_name: 'A4', is_default: true, paper_id: 9 }] : LABEL_SIZES),
    });
    open();
    selectedPrinter.set('Brother QL-820NWB');
    await settle();
    selectedPrinter.set('Brother QL-820NWB');
    selectedPrinter.set('Office');
    await settle();
    expect(shell.callsOf('get_printer_media_sizes').map((args) => args.printerId)).toEqual(['Brother QL-820NWB', 'Office']);
    expect(options('mediaSize')).toEqual([['A4', 'A4 (default)']]);
    expect(get(printerSettings)).toMatchObject({ mediaSize: 'A4', paperId: 9 });
  });

  it('choosing a size stores its paper id', async () => {
    selectedPrinter.set('Brother QL-820NWB');
    const shell = installFakeShell({ get_printer_media_sizes: JSON.stringify(LABEL_SIZES) });
    open();
    await settle();
    await fireEvent.change(select('mediaSize'), { target: { value: '62x29mm' } });
    expect(get(printerSettings)).toEqual({ ...DEFAULT_PRINTER_SETTINGS, mediaSize: '62x29mm', paperId: 256 });
    expect(shell.callsOf('set_printer_settings').at(-1).settings).toMatchObject({ media_size: '62x29mm', paper_id: 256 });
  });
});

describe('the test print button', () => {
  it('shows "Printing..." and stays disabled until the print ends, across a reopening', async () => {
    selectedPrinter.set('Brother QL-820NWB');
    installFakeShell({ get_printer_media_sizes: '[]' });
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    vi.stubGlobal(
      'Image',
      class {
        width = 400;
        height = 200;
        set src(_) {
          setTimeout(() => this.onload(), 0);
        }
      },
    );
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ drawImage() {} }));
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/png;base64,AAAA');
    const reply = deferred();
    vi.stubGlobal('fetch', vi.fn(() => reply.promise));
    const view = open();
    await settle();
    expect(testPrintButton().textContent.trim()).toBe('Test print');
    await fireEvent.click(testPrintButton());
    await settle();
    expect(testPrintButton().textContent.trim()).toBe('Printing...');
    expect(testPrintButton().disabled).toBe(true);
    await view.rerender({ isOpen: false });
    await view.rerender({ isOpen: true });
    expect(testPrintButton().textContent.trim()).toBe('Printing...');
    reply.resolve({ ok: true, status: 200 });
    await settle();
    expect(testPrintButton().textContent.trim()).toBe('Test print');
    expect(testPrintButton().disabled).toBe(false);
  });
});
