// The page of a share link: the QR image, the download and the copy button all fetch the
// configuration from beside the page's own address, which holds the link's secret. The page is
// written in English and speaks the phone's language when it is one of the few below.
'use strict';

(function () {
  // In each text, {name} is the client's name (in bold where the English has it) and *words*
  // are the app's own labels, set in italics.
  const texts = {
    ru: {
      dir: 'ltr',
      title: 'Конфигурация VPN для {name}',
      heading: 'Конфигурация VPN',
      lead: 'Для {name}. Никому не показывайте эту страницу: на ней ваш закрытый ключ.',
      qrAlt: 'QR-код конфигурации для {name}',
      caption: 'Отсканируйте его в приложении AmneziaVPN или AmneziaWG на другом устройстве.',
      download: 'Скачать конфигурацию',
      copy: 'Скопировать конфигурацию',
      vpn1: 'Установите AmneziaVPN из магазина приложений или с сайта amnezia.org.',
      vpn2: 'Нажмите *Добавить* (или *+*), затем *Файл с настройками подключения* и выберите скачанный файл — или *QR-код* и отсканируйте код выше.',
      vpn3: 'Нажмите *Подключиться*.',
      wg1: 'Установите AmneziaWG из магазина приложений.',
      wg2: 'Нажмите *+*, затем *Импорт из файла или архива* и выберите скачанный файл — или *Сканировать QR-код*.',
      wg3: 'Включите новый туннель.',
      note: 'Ссылка действует ограниченное время и ограниченное число раз. Если она перестала работать, попросите администратора прислать новую.',
      qrError: 'Не удалось загрузить QR-код; возможно, ссылка больше не действует.',
      copied: 'Скопировано. Вставьте конфигурацию в приложение как новый туннель.',
      copyFailed: 'Скопировать не удалось; скачайте файл.',
      goneTitle: 'Ссылка недоступна',
      goneHeading: 'Эта ссылка недоступна',
      goneLead: 'Возможно, срок её действия истёк, она уже использована или отозвана. Попросите администратора прислать новую.',
    },
    fa: {
      dir: 'rtl',
      title: 'پیکربندی VPN برای {name}',
      heading: 'پیکربندی VPN',
      lead: 'برای {name}. این صفحه را به کسی نشان ندهید: کلید خصوصی شما در آن است.',
      qrAlt: 'کد QR پیکربندی برای {name}',
      caption: 'آن را با برنامهٔ AmneziaVPN یا AmneziaWG روی دستگاهی دیگر اسکن کنید.',
      download: 'دانلود پیکربندی',
      copy: 'کپی پیکربندی',
      vpn1: 'AmneziaVPN را از فروشگاه برنامه‌ها یا amnezia.org نصب کنید.',
      vpn2: 'روی *افزودن* (یا *+*) بزنید، سپس *فایل تنظیمات اتصال* را بزنید و فایل دانلودشده را انتخاب کنید، یا *کد QR* را بزنید و کد بالا را اسکن کنید.',
      vpn3: 'روی *اتصال* بزنید.',
      wg1: 'AmneziaWG را از فروشگاه برنامه‌ها نصب کنید.',
      wg2: 'روی *+* بزنید، سپس *وارد کردن از فایل یا آرشیو* را بزنید و فایل دانلودشده را انتخاب کنید، یا *اسکن از کد QR* را.',
      wg3: 'تونل جدید را روشن کنید.',
      note: 'این لینک فقط برای مدتی محدود و چند بار محدود کار می‌کند. اگر دیگر کار نکرد، از مدیر خود لینک تازه‌ای بخواهید.',
      qrError: 'کد QR بارگیری نشد؛ شاید این لینک دیگر کار نکند.',
      copied: 'کپی شد. آن را در برنامه به‌عنوان تونل جدید بچسبانید.',
      copyFailed: 'کپی نشد؛ به‌جای آن فایل را دانلود کنید.',
      goneTitle: 'لینک در دسترس نیست',
      goneHeading: 'این لینک در دسترس نیست',
      goneLead: 'شاید منقضی شده، دفعات استفاده‌اش تمام شده یا لغو شده باشد. از مدیر خود لینک تازه‌ای بخواهید.',
    },
    'zh-Hans': {
      dir: 'ltr',
      title: '{name} 的 VPN 配置',
      heading: 'VPN 配置',
      lead: '用户：{name}。请勿将此页面给他人查看：其中包含您的私钥。',
      qrAlt: '{name} 的配置二维码',
      caption: '请在另一台设备上用 AmneziaVPN 或 AmneziaWG 应用扫描。',
      download: '下载配置文件',
      copy: '复制配置',
      vpn1: '从应用商店或 amnezia.org 安装 AmneziaVPN。',
      vpn2: '点按*添加*（或 *+*），然后选择*包含连接设置的文件*并选中下载的文件，或选择*二维码*并扫描上方的二维码。',
      vpn3: '点按*连接*。',
      wg1: '从应用商店安装 AmneziaWG。',
      wg2: '点按 *+*，然后选择*从文件或压缩包导入*并选中下载的文件，或选择*扫描二维码*。',
      wg3: '打开新隧道。',
      note: '此链接仅在有限的时间内可用，且次数有限。如果失效，请向管理员索取新链接。',
      qrError: '二维码加载失败；此链接可能已失效。',
      copied: '已复制。请在应用中将其粘贴为新隧道。',
      copyFailed: '复制失败；请改为下载文件。',
      goneTitle: '链接不可用',
      goneHeading: '此链接不可用',
      goneLead: '链接可能已过期、已用完或已被撤销。请向管理员索取新链接。',
    },
  };
  const english = {
    qrError: 'The QR code could not be loaded; this link may no longer work.',
    copied: 'Copied. Paste it into the app as a new tunnel.',
    copyFailed: 'Copying failed; use the download instead.',
  };

  // The first of the phone's languages the page speaks; Chinese is Simplified only, as in the
  // admin page.
  function language() {
    const tags = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    for (const tag of tags) {
      const t = String(tag || '').toLowerCase();
      if (t.startsWith('zh')) {
        if (/^zh(-hans|-cn|-sg|$)/.test(t)) return 'zh-Hans';
        continue;
      }
      const base = t.split('-')[0];
      if (base === 'en') return null;
      if (Object.hasOwn(texts, base)) return base;
    }
    return null;
  }

  const lang = language();
  const said = lang ? texts[lang] : english;
  const nameNode = document.getElementById('clientName');
  const name = nameNode ? nameNode.textContent : '';

  // The nodes of one text: the name in bold where the English has it, *words* in italics.
  function nodesOf(text, bold) {
    return text.split(/(\{name\}|\*[^*]+\*)/).filter(Boolean).map((part) => {
      if (part === '{name}') {
        if (!bold) return document.createTextNode(name);
        const strong = document.createElement('strong');
        strong.id = 'clientName';
        strong.textContent = name;
        return strong;
      }
      if (part[0] === '*') {
        const em = document.createElement('em');
        em.textContent = part.slice(1, -1);
        return em;
      }
      return document.createTextNode(part);
    });
  }

  if (lang) {
    document.documentElement.lang = lang;
    document.documentElement.dir = said.dir;
    for (const node of document.querySelectorAll('[data-t]')) {
      node.replaceChildren(...nodesOf(said[node.dataset.t], !!node.querySelector('#clientName')));
    }
    for (const node of document.querySelectorAll('[data-t-alt]')) node.alt = said[node.dataset.tAlt].replace('{name}', name);
  }

  const qr = document.getElementById('qr');
  if (!qr) return; // the page of a link that is gone
  const base = location.pathname.replace(/\/+$/, '');
  const download = document.getElementById('download');
  const copy = document.getElementById('copy');
  const status = document.getElementById('status');

  qr.src = base + '/qr';
  download.href = base + '/config';

  function say(text) { status.textContent = text; }

  qr.addEventListener('error', () => { say(said.qrError); });

  copy.addEventListener('click', async () => {
    try {
      const reply = await fetch(base + '/config', { cache: 'no-store', credentials: 'omit' });
      if (!reply.ok) throw new Error(String(reply.status));
      await navigator.clipboard.writeText(await reply.text());
      say(said.copied);
    } catch (e) {
      say(said.copyFailed);
    }
  });
})();
