// The test print: a small visitor pass drawn as SVG, turned into a PNG and sent to the program's
// own print service exactly as kiosk software would send a badge.
import { sendNotification } from './shell.js';

export const PRINT_SERVICE_URL = 'http://localhost:48378/';
export const TEST_PAGE_WIDTH = 400;
export const TEST_PAGE_HEIGHT = 200;

export function escapeXml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function line(y, size, content, weight = '') {
  const bold = weight ? ` font-weight="${weight}"` : '';
  return (
    `<text x="200" y="${y}" text-anchor="middle" font-family="Arial" font-size="${size}"${bold}` +
    ` fill="black">${escapeXml(content)}</text>`
  );
}

export function buildTestPageSvg(printerId, settings, now = new Date()) {
  const mediaSize = settings?.mediaSize || 'Default';
  const orientation = settings?.orientation ?? '';
  return [
    '<?xml version="1.0" encoding="UTF-8"?>',
    `<svg xmlns="http://www.w3.org/2000/svg" width="${TEST_PAGE_WIDTH}" height="${TEST_PAGE_HEIGHT}"` +
      ` viewBox="0 0 ${TEST_PAGE_WIDTH} ${TEST_PAGE_HEIGHT}">`,
    `<rect x="0" y="0" width="${TEST_PAGE_WIDTH}" height="${TEST_PAGE_HEIGHT}" fill="white"/>`,
    '<rect x="10" y="10" width="380" height="180" fill="none" stroke="black" stroke-width="2"/>',
    line(45, 24, 'VISITOR PASS', 'bold'),
    line(75, 18, printerId),
    line(100, 18, `${mediaSize} - ${orientation}`),
    line(135, 18, now.toLocaleDateString()),
    line(160, 18, now.toLocaleTimeString()),
    '</svg>',
  ].join('\n');
}

// Draws the SVG onto a canvas of the image's size and answers the PNG's base64 text.
export function rasteriseSvg(svg) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      try {
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext('2d');
        if (!context) throw new Error('Failed to get canvas context');
        context.drawImage(image, 0, 0);
        resolve(canvas.toDataURL('image/png').split(',')[1]);
      } catch (error) {
        reject(error);
      }
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('Failed to load SVG image'));
    };
    image.src = url;
  });
}

async function postTestPage(image) {
  const response = await fetch(PRINT_SERVICE_URL, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ image, format: 'png' }),
  });
  if (response.ok) return;
  const answer = await response.json();
  throw new Error(answer?.message || 'Print server returned error');
}

// Runs one test print on `printerId`; `setPrinting` follows it. Never fails towards its caller:
// the outcome is a notification and a console line.
export async function runTestPrint(printerId, settings, setPrinting = () => {}) {
  if (!printerId) {
    sendNotification({ title: 'Test print', body: 'Please select a printer first' });
    return;
  }
  setPrinting(true);
  try {
    await postTestPage(await rasteriseSvg(buildTestPageSvg(printerId, settings)));
    sendNotification({ title: 'Test print sent', body: `Test page sent to ${printerId}` });
    console.info('✓ Test print successful');
  } catch (error) {
    console.error('Test print failed:', error);
    sendNotification({ title: 'Test print failed', body: error?.message || 'Unknown error' });
  } finally {
    setPrinting(false);
  }
}
