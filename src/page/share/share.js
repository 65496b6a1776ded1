// The page of a share link: the QR image, the download and the copy button all fetch the
// configuration from beside the page's own address, which holds the link's secret.
'use strict';

(function () {
  const base = location.pathname.replace(/\/+$/, '');
  const qr = document.getElementById('qr');
  const download = document.getElementById('download');
  const copy = document.getElementById('copy');
  const status = document.getElementById('status');

  qr.src = base + '/qr';
  download.href = base + '/config';

  function say(text) { status.textContent = text; }

  qr.addEventListener('error', () => { say('The QR code could not be loaded; this link may no longer work.'); });

  copy.addEventListener('click', async () => {
    try {
      const reply = await fetch(base + '/config', { cache: 'no-store', credentials: 'omit' });
      if (!reply.ok) throw new Error(String(reply.status));
      await navigator.clipboard.writeText(await reply.text());
      say('Copied. Paste it into the app as a new tunnel.');
    } catch (e) {
      say('Copying failed; use the download instead.');
    }
  });
})();
