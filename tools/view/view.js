// The page of rivo-host view: draws the frames the host sends and sends the
// pointer, keys and text back as console's requests.
"use strict";

const canvas = document.getElementById("screen");
const ctx = canvas.getContext("2d");
const stage = document.getElementById("stage");
const statusLine = document.getElementById("status");
const pasteBox = document.getElementById("paste");

let ws = null;
let connected = false;
let refused = false;
let lease = null;          // the timer that keeps the lease while focused
let held = new Set();      // key codes this page has pressed
let frames = [];           // arrival times of the last second's frames
let latency = 0;           // the last frame's, in ms
let fw = 0, fh = 0;        // the frame's size

// What the page has drawn, for the status line and for measurements: frames,
// bytes, when the last ones were drawn (ms since the epoch), and the last
// one's milliseconds in the host (frame in to frame out) and here (arrival to drawn).
const stats = {frames: 0, bytes: 0, drawn: [], split: [0, 0]};

const aliveMs = 500;       // well inside the 1.8 s lease
let maxText = 0;           // bytes of text a request may carry, as the host says on connecting

function send(msg) {
	if (ws && ws.readyState === WebSocket.OPEN)
		ws.send(JSON.stringify(msg));
}

function showStatus() {
	if (refused)
		statusLine.textContent = "refused: another page is in control";
	else if (!connected)
		statusLine.textContent = "not connected";
	else {
		const now = performance.now();
		frames = frames.filter((t) => now - t < 1000);
		statusLine.textContent = "connected \u00b7 " + frames.length + " fps \u00b7 latency " +
			Math.round(latency) + " ms";
	}
}

// ---- the lease: held while connected, focused and visible -----------------------

function active() {
	return connected && document.hasFocus() && document.visibilityState === "visible";
}

function takeLease() {
	if (lease || !active())
		return;
	send({action: "enable"});
	lease = setInterval(() => send({action: "alive"}), aliveMs);
}

// Everything held goes up at once, not when the lease runs out.
function dropLease() {
	if (lease) {
		clearInterval(lease);
		lease = null;
	}
	held.clear();
	send({action: "release-all"});
}

window.addEventListener("focus", takeLease);
window.addEventListener("blur", dropLease);
document.addEventListener("visibilitychange", () => (active() ? takeLease() : dropLease()));
window.addEventListener("pagehide", () => {
	dropLease();
	if (ws)
		ws.close();
});

// ---- frames --------------------------------------------------------------------------

function fit() {
	if (!fw || !fh)
		return;
	const scale = Math.min(stage.clientWidth / fw, stage.clientHeight / fh);
	canvas.style.width = Math.max(1, Math.floor(fw * scale)) + "px";
	canvas.style.height = Math.max(1, Math.floor(fh * scale)) + "px";
}
window.addEventListener("resize", fit);

// Width, height, tile count and the host's milliseconds from the frame's
// arrival from console to sending it (16 bits each), then
// per tile x, y, width, height (16 bits) and the JPEG's length (32 bits) and
// bytes; little-endian.
async function draw(buf) {
	const arrived = performance.now();
	const v = new DataView(buf);
	const w = v.getUint16(0, true), h = v.getUint16(2, true), n = v.getUint16(4, true);
	const hostMs = v.getUint16(6, true);
	const tiles = [];
	let at = 8;
	for (let i = 0; i < n; i++) {
		const x = v.getUint16(at, true), y = v.getUint16(at + 2, true);
		const len = v.getUint32(at + 8, true);
		const blob = new Blob([new Uint8Array(buf, at + 12, len)], {type: "image/jpeg"});
		tiles.push(createImageBitmap(blob).then((img) => ({x, y, img})));
		at += 12 + len;
	}
	const images = await Promise.all(tiles);
	if (w !== fw || h !== fh) {
		fw = canvas.width = w;
		fh = canvas.height = h;
		fit();
	}
	for (const t of images) {
		ctx.drawImage(t.img, t.x, t.y);
		t.img.close();
	}
	// Drawn once the browser has painted it: then the next frame is asked for.
	requestAnimationFrame(() => {
		latency = hostMs + performance.now() - arrived;
		frames.push(performance.now());
		stats.frames++;
		stats.bytes += buf.byteLength;
		stats.drawn.push(performance.timeOrigin + performance.now());
		stats.split = [hostMs, performance.now() - arrived];
		if (stats.drawn.length > 100)
			stats.drawn.shift();
		send({action: "drawn"});
		showStatus();
	});
}

// ---- the connection --------------------------------------------------------------------

function connect() {
	const url = new URL("ws", location.href);
	url.protocol = "ws:";
	ws = new WebSocket(url);
	ws.binaryType = "arraybuffer";
	let queue = Promise.resolve();
	ws.onopen = () => {
		connected = true;
		refused = false;
		takeLease();
		showStatus();
	};
	ws.onmessage = (e) => {
		if (typeof e.data === "string") {
			const hello = JSON.parse(e.data);
			canvas.classList.toggle("drawn-pointer", !!hello.cursor);
			maxText = hello.maxText;
			return;
		}
		// A frame that cannot be decoded still asks for the next one, so the
		// picture heals with the next change instead of stopping.
		queue = queue.then(() => draw(e.data)).catch(() => send({action: "drawn"}));
	};
	ws.onclose = (e) => {
		connected = false;
		refused = e.code === 4409;
		if (lease) {
			clearInterval(lease);
			lease = null;
		}
		held.clear();
		showStatus();
		setTimeout(connect, 2000);
	};
}

setInterval(showStatus, 1000);

// ---- pointer -------------------------------------------------------------------------

// The frame pixel under the pointer as fractions of the frame's first to last
// column and row; null outside the picture (the letterbox around it).
function where(e) {
	const r = canvas.getBoundingClientRect();
	if (!fw || r.width <= 0 || r.height <= 0)
		return null;
	const px = Math.floor((e.clientX - r.left) / r.width * fw);
	const py = Math.floor((e.clientY - r.top) / r.height * fh);
	if (px < 0 || py < 0 || px >= fw || py >= fh)
		return null;
	return {x: fw > 1 ? px / (fw - 1) : 0, y: fh > 1 ? py / (fh - 1) : 0};
}

let lastMove = null;

canvas.addEventListener("mousemove", (e) => {
	const p = where(e);
	if (!p || !lease || (lastMove && lastMove.x === p.x && lastMove.y === p.y))
		return;
	lastMove = p;
	send({action: "mouse-move", x: p.x, y: p.y});
});

function button(e, down) {
	const p = where(e);
	if (!p || e.button > 2)
		return;
	e.preventDefault();
	canvas.focus();
	takeLease();
	send({action: down ? "mouse-down" : "mouse-up", x: p.x, y: p.y, button: e.button});
}
canvas.addEventListener("mousedown", (e) => button(e, true));
canvas.addEventListener("mouseup", (e) => button(e, false));
canvas.addEventListener("contextmenu", (e) => e.preventDefault());

// Wheel movement gathered per axis until it is worth a click: console
// scrolls one click for every started 100 units, so a touchpad's many small
// deltas would otherwise each become a click.  Half a click's worth (a
// mouse notch is 53 to 120 units, depending on the browser) makes at least
// one; what is left over is dropped, so notches never add up to extra clicks.
const wheelSum = {x: 0, y: 0};

function clicks(axis, d) {
	if (Math.sign(d) !== Math.sign(wheelSum[axis]))
		wheelSum[axis] = 0;
	wheelSum[axis] += d;
	const sum = wheelSum[axis];
	if (Math.abs(sum) < 50)
		return 0;
	wheelSum[axis] = 0;
	return Math.sign(sum) * Math.min(12, Math.max(1, Math.round(Math.abs(sum) / 100)));
}

canvas.addEventListener("wheel", (e) => {
	const p = where(e);
	if (!p)
		return;
	e.preventDefault();
	// Lines and pages in the units of pixels a click is worth (100).
	const unit = e.deltaMode === 1 ? 100 / 3 : e.deltaMode === 2 ? 1200 : 1;
	const cx = clicks("x", e.deltaX * unit), cy = clicks("y", e.deltaY * unit);
	if (cx || cy)
		send({action: "wheel", x: p.x, y: p.y, deltaX: cx * 100, deltaY: cy * 100});
}, {passive: false});

// ---- keys -----------------------------------------------------------------------------

function typing() {
	return document.activeElement === pasteBox;
}

// Physical keys by their code: the desktop's own layout makes the characters.
// The browser keeps what it does not let a page have (such as Ctrl+W in a
// normal window); everything else is sent and not acted on here.
window.addEventListener("keydown", (e) => {
	if (typing() || !e.code || e.code === "Unidentified")
		return;
	// Ctrl+V and Shift+Insert paste the local clipboard through "text".
	if ((e.ctrlKey && e.code === "KeyV") || (e.shiftKey && e.code === "Insert"))
		return;
	e.preventDefault();
	takeLease();
	held.add(e.code);
	send({action: "key", code: e.code, down: true});
}, true);

window.addEventListener("keyup", (e) => {
	if (typing() || !e.code || !held.has(e.code))
		return;
	e.preventDefault();
	held.delete(e.code);
	send({action: "key", code: e.code, down: false});
}, true);

// ---- text and shortcuts ------------------------------------------------------------------

// Line ends as line feeds, no other control characters, in pieces no longer
// than a request takes, cut between characters.  Before the host has said
// how long that is, there is no connection to type into.
function typeText(s) {
	s = s.replace(/\r\n?/g, "\n").replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, "");
	if (!s || !maxText)
		return;
	takeLease();
	// Keys held for the paste shortcut must not modify what is typed.
	for (const code of held)
		send({action: "key", code, down: false});
	held.clear();
	const enc = new TextEncoder();
	let piece = "";
	for (const ch of s) {
		if (enc.encode(piece + ch).length > maxText) {
			send({action: "text", text: piece});
			piece = "";
		}
		piece += ch;
	}
	send({action: "text", text: piece});
}

window.addEventListener("paste", (e) => {
	if (typing())
		return;
	e.preventDefault();
	typeText(e.clipboardData.getData("text/plain"));
});

document.getElementById("type").addEventListener("click", () => {
	typeText(pasteBox.value);
	pasteBox.value = "";
	canvas.focus();
});
pasteBox.addEventListener("keydown", (e) => {
	if (e.key === "Enter") {
		e.preventDefault();
		typeText(pasteBox.value);
		pasteBox.value = "";
		canvas.focus();
	}
});

for (const b of document.querySelectorAll("[data-shortcut]"))
	b.addEventListener("click", () => {
		takeLease();
		send({action: "shortcut", name: b.dataset.shortcut});
		canvas.focus();
	});

// In full screen a page may have the keys the browser otherwise keeps for
// itself (Ctrl+W, Ctrl+T, Alt+Tab...), where the browser offers the keyboard lock.
document.getElementById("full").addEventListener("click", async () => {
	try {
		await stage.requestFullscreen();
		if (navigator.keyboard && navigator.keyboard.lock)
			await navigator.keyboard.lock();
	} catch (e) {
		// no full screen here: the page works as it is
	}
	canvas.focus();
});
document.addEventListener("fullscreenchange", () => {
	if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock)
		navigator.keyboard.unlock();
	fit();
});

canvas.focus();
connect();
