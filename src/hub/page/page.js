// The hub's page: the rows that alert, newest on top, each with the time until its box opens or
// the time left to grab it, opening the room when tapped. Every text from a row is set as text,
// never as markup, and each name stands in a <bdi> of its own: the names come from strangers, and
// a bidirectional control in one must not reorder its neighbours.
'use strict';

(function () {
  const kMaxRows = 200;
  const kGrabWindowSeconds = 120;
  const kRoomPagePrefix = 'https://www.douyu.com/';

  const token = new URLSearchParams(location.search).get('token');
  const list = document.getElementById('rows');
  const state = document.getElementById('state');
  const empty = document.getElementById('empty');
  // id -> { row, item, countdown }
  const shown = new Map();

  function withToken(path) {
    return token ? path + '?token=' + encodeURIComponent(token) : path;
  }

  function number(value) {
    return typeof value === 'number' && isFinite(value) ? value : null;
  }

  // When the box can be grabbed: its own moments once its room has told them, else from the
  // gift on for 120 seconds.
  function grabWindow(row) {
    const gift = number(row.giftTime) ?? number(row.giftSeconds);
    const ends = number(row.boxCloses) ?? number(row.grabEnds) ??
                 (gift === null ? null : gift + kGrabWindowSeconds);
    return { opens: number(row.boxOpens), ends: ends };
  }

  function clock(seconds) {
    const whole = Math.max(0, Math.ceil(seconds));
    const minutes = Math.floor(whole / 60);
    const rest = whole % 60;
    return minutes + ':' + (rest < 10 ? '0' : '') + rest;
  }

  function twoDigits(value) {
    return (value < 10 ? '0' : '') + value;
  }

  // When the gift was sent, as a time of day on the phone's own clock: a row is acted on within
  // minutes, so its date says nothing. A row without the moment shows its text without the date.
  function timeOfDay(row) {
    const gift = number(row.giftTime) ?? number(row.giftSeconds);
    if (gift !== null) {
      const at = new Date(gift * 1000);
      return twoDigits(at.getHours()) + ':' + twoDigits(at.getMinutes()) + ':' +
             twoDigits(at.getSeconds());
    }
    const text = String(row.giftTimeText ?? '');
    const dated = /^\d{4}[-\/.]\d{1,2}[-\/.]\d{1,2}\s+(.+)$/.exec(text);
    return dated ? dated[1] : text;
  }

  // Before the box opens, the time until it does (its room told the moment); then the time left
  // to grab it, until it closes.
  function showCountdown(entry, now) {
    const span = grabWindow(entry.row);
    let text = '';
    let look = 'unknown';
    if (span.opens !== null && now < span.opens) {
      text = clock(span.opens - now) + ' 后开抢';
      look = 'waiting';
    } else if (span.ends !== null && now < span.ends) {
      text = '剩 ' + clock(span.ends - now);
      look = 'open';
    } else if (span.ends !== null) {
      text = '已结束';
      look = 'closed';
    }
    if (entry.countdown.textContent !== text) entry.countdown.textContent = text;
    entry.item.className = 'row ' + look;
  }

  function part(tag, className, text) {
    const element = document.createElement(tag);
    element.className = className;
    element.textContent = text;
    return element;
  }

  function fill(entry) {
    const row = entry.row;
    const link = document.createElement('a');
    const url = typeof row.url === 'string' && row.url.startsWith(kRoomPagePrefix) ? row.url : null;
    if (url) {
      link.href = url;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
    }
    const who = part('div', 'who', '');
    who.append(part('bdi', 'giver', String(row.giver ?? '')), ' → ',
               part('bdi', 'anchor', String(row.anchor ?? '')));
    const gift = part('div', 'gift', '');
    gift.append(part('bdi', 'name', String(row.gift ?? '')), ' × ',
                part('bdi', 'count', String(row.count ?? '')));
    const meta = part('div', 'meta', '');
    entry.countdown = part('span', 'countdown', '');
    const room = String(row.room ?? '');
    meta.append(part('span', 'time', timeOfDay(row)), ' ',
                part('span', 'room', room === '' ? '' : '房间 ' + room), entry.countdown);
    link.append(who, gift, meta);
    entry.item.replaceChildren(link);
    showCountdown(entry, Date.now() / 1000);
  }

  // A row new to the page goes on top; one it has already (the stream gives a reconnecting page
  // what it may have missed, and an update names its row) is shown again as it is now.
  function take(row) {
    if (!row || typeof row.id !== 'string') return;
    const known = shown.get(row.id);
    if (known) {
      known.row = row;
      fill(known);
      return;
    }
    const entry = { row: row, item: document.createElement('li'), countdown: null };
    entry.item.dataset.id = row.id;
    fill(entry);
    shown.set(row.id, entry);
    list.prepend(entry.item);
    while (list.children.length > kMaxRows) {
      const last = list.lastElementChild;
      shown.delete(last.dataset.id);
      last.remove();
    }
    empty.hidden = true;
  }

  function takeEvent(event) {
    try {
      take(JSON.parse(event.data));
    } catch (e) {
      // Not a row: nothing to show.
    }
  }

  function listen() {
    const events = new EventSource(withToken('events'));
    events.addEventListener('rocket', takeEvent);
    events.addEventListener('update', takeEvent);
    events.onopen = function () {
      state.textContent = '实时';
      state.className = 'state live';
    };
    events.onerror = function () {
      state.textContent = '重连中…';
      state.className = 'state lost';
    };
  }

  setInterval(function () {
    const now = Date.now() / 1000;
    for (const entry of shown.values()) showCountdown(entry, now);
  }, 1000);

  // The recent rows first, then the stream, which starts with the rows still open: a row that
  // comes between the two is in the stream's first part.
  fetch(withToken('rows.json'), { cache: 'no-store' })
    .then(function (answer) { return answer.ok ? answer.json() : []; })
    .then(function (rows) {
      if (Array.isArray(rows)) rows.slice().reverse().forEach(take);
    })
    .catch(function () {})
    .finally(listen);
})();
