// Drives a running CNCjs server as its web page does, without a browser:
// signs in over its REST API, connects over socket.io, opens a serial port
// with the Grbl controller, loads a G-code file, starts it, follows the
// sender to its end, closes the port, and prints one JSON object with what
// happened on standard output (cncjs_harness.py reads it).
//
// Usage: node cncjs_driver.js URL PORT_PATH GCODE_FILE TIMEOUT_S
// NODE_PATH must hold CNCjs's node_modules: the socket.io client is the one
// CNCjs serves its own page (socket.io 2, which no newer client speaks to).
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const io = require('socket.io-client');

const [url, portPath, gcodeFile, timeoutArg] = process.argv.slice(2);
const timeoutMs = Number(timeoutArg) * 1000;
const baudrate = 115200; // a pty takes any; CNCjs needs one
const startedAt = Date.now();
const seconds = () => (Date.now() - startedAt) / 1000;

const result = {
  opened: false,
  ready_s: null,        // when the first status report came (CNCjs's "ready")
  started_s: null,      // gcode:start sent
  finished_s: null,     // the workflow back to idle after running
  total: null,          // lines CNCjs loaded (its own closing %wait included)
  sent: 0,
  received: 0,
  elapsed_ms: null,     // CNCjs's own measure of the run
  workflow: [],         // [s, state] as CNCjs reported them
  states: [],           // [s, grbl active state] as they changed
  errors: [],           // error:N lines read while running, with CNCjs's line note
  alarms: [],
  hold_reasons: [],     // why the sender held (a pause on error, M0, ...)
  settings: 0,          // $$ settings CNCjs parsed
  reads: [],            // every line CNCjs reports reading, with its time
  failure: null,        // what went wrong, in words, or null
};

let socket = null;
let finished = false;

function finish(failure) {
  if (finished) {
    return;
  }
  finished = true;
  if (failure && !result.failure) {
    result.failure = failure;
  }
  const done = () => {
    process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(0));
  };
  if (!socket || !result.opened) {
    done();
    return;
  }
  // Close the port so the device sees the sender go, then leave.
  const closing = setTimeout(done, 5000);
  socket.emit('close', portPath, () => {
    clearTimeout(closing);
    socket.close();
    done();
  });
}

setTimeout(() => {
  finish(`timed out after ${timeoutArg} s: sent ${result.sent}, received ${result.received} of ${result.total} lines, workflow ${JSON.stringify(result.workflow.slice(-1))}`);
}, timeoutMs);

function signin(callback) {
  const body = JSON.stringify({});
  const req = http.request(url + '/api/signin', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
  }, (res) => {
    let text = '';
    res.on('data', (chunk) => {
      text += chunk;
    });
    res.on('end', () => {
      if (res.statusCode !== 200) {
        finish(`sign-in answered HTTP ${res.statusCode}: ${text}`);
        return;
      }
      callback(JSON.parse(text).token);
    });
  });
  req.on('error', (err) => finish(`sign-in failed: ${err.message}`));
  req.end(body);
}

function run(token) {
  const gcode = fs.readFileSync(gcodeFile, 'utf8');
  // The file as CNCjs's sender numbers it.
  const lines = gcode.split('\n').filter((l) => l.trim().length > 0);
  let loaded = false;
  let running = false;

  socket = io.connect(url, { query: 'token=' + token, reconnection: false });
  socket.on('connect_error', (err) => finish(`socket.io connection failed: ${err}`));
  socket.on('error', (err) => finish(`socket.io error: ${err}`));
  socket.on('disconnect', (reason) => finish(`disconnected from CNCjs: ${reason}`));

  socket.on('startup', () => {
    socket.emit('open', portPath, { controllerType: 'Grbl', baudrate }, (err) => {
      if (err) {
        finish(`CNCjs could not open ${portPath}: ${err.message || err}`);
        return;
      }
      result.opened = true;
    });
  });
  socket.on('serialport:error', (info) => {
    finish(`CNCjs could not open ${info.port}: ${info.err && (info.err.message || info.err)}`);
  });
  socket.on('serialport:close', () => {
    if (!finished) {
      finish('the serial port closed under CNCjs');
    }
  });

  socket.on('serialport:read', (line) => {
    result.reads.push([seconds(), line]);
    if (/^ALARM:/.test(line)) {
      result.alarms.push(line);
    } else if (/^error:/.test(line)) {
      // While it runs a file CNCjs reads "> TEXT (ln=N)" just before: N is
      // the refused line's number among the file's non-empty lines, TEXT
      // the line before it (CNCjs's echo is one behind).
      const before = result.reads.length >= 2 ? result.reads[result.reads.length - 2][1] : '';
      const ln = /\(ln=(\d+)\)$/.exec(before);
      result.errors.push(ln ? `${line} at line ${ln[1]}: ${lines[Number(ln[1]) - 1]}` : line);
    }
  });
  socket.on('controller:settings', (type, settings) => {
    result.settings = Object.keys((settings && settings.settings) || {}).length;
  });
  socket.on('controller:state', (type, state) => {
    const active = (state && state.status && state.status.activeState) || '';
    const last = result.states.length ? result.states[result.states.length - 1][1] : null;
    if (active && active !== last) {
      result.states.push([seconds(), active]);
    }
    if (active && result.ready_s === null) {
      result.ready_s = seconds();
    }
    if (active && result.opened && !loaded) {
      loaded = true;
      load(gcode);
    }
  });

  socket.on('sender:status', (status) => {
    if (status.hold && status.holdReason) {
      const reason = JSON.stringify(status.holdReason);
      if (!result.hold_reasons.includes(reason)) {
        result.hold_reasons.push(reason);
      }
    }
    // The workflow's stop rewinds the sender to 0: keep the run's counts.
    if (status.total > 0 && status.sent >= result.sent) {
      result.total = status.total;
      result.sent = status.sent;
      result.received = status.received;
      if (status.elapsedTime > 0) {
        result.elapsed_ms = status.elapsedTime;
      }
    }
  });

  socket.on('workflow:state', (state) => {
    result.workflow.push([seconds(), state]);
    if (state === 'running') {
      running = true;
    } else if (state === 'paused' && running) {
      // CNCjs pauses on an error line (or an M0): it would wait for a
      // person. Stop it and report.
      running = false;
      socket.emit('command', portPath, 'gcode:stop', { force: true });
      setTimeout(() => finish('the sender paused: ' + (result.errors.join('; ') || result.hold_reasons.join('; '))), 1000);
    } else if (state === 'idle' && running) {
      running = false;
      result.finished_s = seconds();
      // The last sender:status may be a tick behind the stop.
      setTimeout(() => finish(null), 300);
    }
  });

  function load(text) {
    socket.emit('command', portPath, 'gcode:load', path.basename(gcodeFile), text, {}, (err, state) => {
      if (err) {
        finish(`gcode:load failed: ${err.message || err}`);
        return;
      }
      result.total = state.total;
      result.started_s = seconds();
      socket.emit('command', portPath, 'gcode:start');
    });
  }
}

signin(run);
