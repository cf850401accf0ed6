// Development page for the local server: the radio over "/radio" and the
// spot list over "/spots_ws", both on the page's own host.
'use strict';

const wsBase = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host;
const $ = (id) => document.getElementById(id);
let radio = null;

function send(message) {
  if (radio && radio.readyState === WebSocket.OPEN) radio.send(JSON.stringify(message));
}

function connectRadio() {
  radio = new WebSocket(wsBase + '/radio');
  radio.onopen = () => { $('connection').textContent = 'connected'; $('connection').className = 'badge up'; };
  radio.onclose = () => {
    $('connection').textContent = 'disconnected';
    $('connection').className = 'badge down';
    setTimeout(connectRadio, 2000);
  };
  radio.onmessage = (event) => {
    let message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if ('freq' in message && 'current_rig' in message) {
      $('freq').textContent = String(message.freq);
      $('mode').textContent = message.mode;
      $('status').textContent = message.status;
      $('rig').textContent = String(message.current_rig);
    } else if (message.focus) {
      window.focus();
    } else if (message.close) {
      $('connection').textContent = 'closed by tunelink';
    }
  };
}

function connectSpots() {
  const spots = new WebSocket(wsBase + '/spots_ws');
  spots.onmessage = (event) => {
    let spot;
    try { spot = JSON.parse(event.data); } catch (e) { return; }
    const item = document.createElement('li');
    item.className = 'spot';
    item.textContent = `${spot.dx_callsign} de ${spot.de_callsign} ${spot.freq} Hz ${spot.mode}`;
    item.onclick = () => {
      send({ type: 'SetModeAndFreq', mode: spot.mode, freq: Number(spot.freq) / 1000 });
      send({
        type: 'HighlightSpot', dx_callsign: spot.dx_callsign, de_callsign: spot.de_callsign,
        freq: Number(spot.freq), mode: spot.mode, udp_port: Number($('udp-port').value),
      });
    };
    $('spots').prepend(item);
  };
  spots.onclose = () => setTimeout(connectSpots, 2000);
}

$('rig1').onclick = () => send({ type: 'SetRig', rig: 1 });
$('rig2').onclick = () => send({ type: 'SetRig', rig: 2 });
$('tune').onsubmit = (event) => {
  event.preventDefault();
  send({ type: 'SetModeAndFreq', mode: $('tune-mode').value, freq: Number($('tune-freq').value) });
};
$('submit').onsubmit = (event) => {
  event.preventDefault();
  const submit = new WebSocket(wsBase + '/submit_spot');
  const spot = {
    dx_callsign: $('spot-dx').value, de_callsign: $('spot-de').value,
    freq: Number($('spot-freq').value), mode: $('spot-mode').value,
  };
  submit.onopen = () => { submit.send(JSON.stringify(spot)); submit.close(1000); };
};

connectRadio();
connectSpots();
