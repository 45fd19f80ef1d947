import { beforeEach, describe, expect, it, vi } from 'vitest';
import { consoleLines, installFakeShell, notifications } from './fakeShell.js';
import { buildTestPageSvg, escapeXml, rasteriseSvg, runTestPrint } from '../src/lib/testPrint.js';

const SETTINGS = { orientation: 'landscape', quality: 'high', scale: 'fit', mediaSize: '62x100mm' };

function parse(svg) {
  return new DOMParser().parseFromString(svg, 'image/svg+xml');
}

function texts(svg) {
  return [...parse(svg).querySelectorAll('text')].map((node) => [node.getAttribute('y'), node.textContent]);
}

describe('buildTestPageSvg', () => {
  const when = new Date(2026, 11, 16, 10, 30, 5);

  it('draws the visitor pass on a 400 by 200 page', () => {
    const svg = buildTestPageSvg('Brother QL-820NWB', SETTINGS, when);
    expect(svg.startsWith('<?xml version="1.0" encoding="UTF-8"?>')).toBe(true);
    const root = parse(svg).documentElement;
    expect([root.getAttribute('width'), root.getAttribute('height')]).toEqual(['400', '200']);
    const frame = root.querySelectorAll('rect')[1];
    expect(['x', 'y', 'width', 'height', 'fill', 'stroke', 'stroke-width'].map((a) => frame.getAttribute(a))).toEqual([
      '10',
      '10',
      '380',
      '180',
      'none',
      'black',
      '2',
    ]);
    expect(texts(svg)).toEqual([
      ['45', 'VISITOR PASS'],
      ['75', 'Brother QL-820NWB'],
      ['100', '62x100mm - landscape'],
      ['135', when.toLocaleDateString()],
      ['160', when.toLocaleTimeString()],
    ]);
  });

  it.each([
    ['an ampersand', 'Tom & Jerry', 'Tom &amp; Jerry'],
    ['angle brackets', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['a closing tag', 'x</text><rect/>', 'x&lt;/text&gt;&lt;rect/&gt;'],
    ['an entity already', '&amp;', '&amp;amp;'],
  ])('escapes %s in the printer and the settings', (_, name, escaped) => {
    expect(escapeXml(name)).toBe(escaped);
    const svg = buildTestPageSvg(name, { ...SETTINGS, mediaSize: name, orientation: 'portrait' }, when);
    expect(parse(svg).querySelector('parsererror')).toBeNull();
    expect(texts(svg).slice(1, 3)).toEqual([
      ['75', name],
      ['100', `${name} - portrait`],
    ]);
  });

  it('writes "Default" for an empty media size', () => {
    expect(texts(buildTestPageSvg('P', { ...SETTINGS, mediaSize: '' }, when))[2][1]).toBe('Default - landscape');
  });
});

// The web view's image, canvas and object URL, as far as the rasteriser uses them.
function fakeGraphics({ loads = true, context = true } = {}) {
  const revoked = [];
  // jsdom has no object URLs.
  URL.createObjectURL = vi.fn(() => 'blob:test-page');
  URL.revokeObjectURL = vi.fn((url) => revoked.push(url));
  vi.stubGlobal(
    'Image',
    class {
      width = 400;
      height = 200;
      set src(url) {
        this.url = url;
        setTimeout(() => (loads ? this.onload() : this.onerror(new Event('error'))), 0);
      }
    },
  );
  const drawn = [];
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
    return context ? { drawImage: (image, x, y) => drawn.push([image.url, x, y, this.width, this.height]) } : null;
  });
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/png;base64,iVBORw0KGgo=');
  return { revoked, drawn };
}

describe('rasteriseSvg', () => {
  it('draws the image at 0, 0 on a canvas of its size and answers the base64 text', async () => {
    const graphics = fakeGraphics();
    await expect(rasteriseSvg('<svg/>')).resolves.toBe('iVBORw0KGgo=');
    expect(graphics.drawn).toEqual([['blob:test-page', 0, 0, 400, 200]]);
    expect(graphics.revoked).toEqual(['blob:test-page']);
  });

  it.each([
    ['the image does not load', { loads: false }, 'Failed to load SVG image'],
    ['there is no 2-D context', { context: false }, 'Failed to get canvas context'],
  ])('fails when %s, and releases the object URL', async (_, options, text) => {
    const graphics = fakeGraphics(options);
    await expect(rasteriseSvg('<svg/>')).rejects.toThrow(text);
    expect(graphics.revoked).toEqual(['blob:test-page']);
  });
});

function answer(status, body) {
  return { ok: status >= 200 && status < 300, status, json: vi.fn(async () => JSON.parse(body)) };
}

describe('runTestPrint', () => {
  let shell;
  let printing;
  const setPrinting = (value) => printing.push(value);

  beforeEach(() => {
    shell = installFakeShell();
    printing = [];
  });

  it('posts the PNG as JSON to the print service and reports success without reading the answer', async () => {
    fakeGraphics();
    const ok = answer(200, '{}');
    const fetch = vi.fn(async () => ok);
    vi.stubGlobal('fetch', fetch);
    await runTestPrint('Brother QL-820NWB', SETTINGS, setPrinting);
    expect(fetch).toHaveBeenCalledWith('http://localhost:48378/', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ image: 'iVBORw0KGgo=', format: 'png' }),
    });
    expect(ok.json).not.toHaveBeenCalled();
    expect(notifications(shell)).toEqual([{ title: 'Test print sent', body: 'Test page sent to Brother QL-820NWB' }]);
    expect(consoleLines('info')).toContainEqual(['✓ Test print successful']);
    expect(printing).toEqual([true, false]);
  });

  it('asks for a printer first when none is selected', async () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    await runTestPrint(null, SETTINGS, setPrinting);
    expect(notifications(shell)).toEqual([{ title: 'Test print', body: 'Please select a printer first' }]);
    expect(fetch).not.toHaveBeenCalled();
    expect(printing).toEqual([]);
  });

  const failures = [
    ['the image does not load', { loads: false }, null, 'Failed to load SVG image'],
    ['there is no canvas context', { context: false }, null, 'Failed to get canvas context'],
    ['the service cannot be reached', {}, () => Promise.reject(new TypeError('Could not connect to the server.')), 'Could not connect to the server.'],
    ['the service answers 500 with a message', {}, answer(500, '{"success":false,"message":"Print failed: StartPage failed with code 0","job_id":null}'), 'Print failed: StartPage failed with code 0'],
    ['the service answers 400 without a message', {}, answer(400, '{"success":false}'), 'Print server returned error'],
    ['the service answers with an empty message', {}, answer(400, '{"success":false,"message":""}'), 'Print server returned error'],
    ['the error answer is not JSON', {}, answer(404, 'Endpoint not found'), null],
    ['the failure carries no message', {}, () => Promise.reject(new Error('')), 'Unknown error'],
  ];

  it.each(failures)('reports a failure when %s', async (_, graphics, reply, text) => {
    fakeGraphics(graphics);
    vi.stubGlobal('fetch', vi.fn(typeof reply === 'function' ? reply : async () => reply));
    await runTestPrint('P', SETTINGS, setPrinting);
    const [note] = notifications(shell);
    expect(note.title).toBe('Test print failed');
    if (text !== null) expect(note.body).toBe(text);
    else expect(note.body).toMatch(/JSON/);
    expect(consoleLines('error')[0][0]).toBe('Test print failed:');
    expect(printing).toEqual([true, false]);
  });
});
