// The page of rivo-host view: draws the frames the host sends and sends the
// pointer, keys and text back as console's requests.  Frames come as
// pictures of tiles, and while much of the screen moves as H.264 video that
// the browser decodes (WebCodecs), drawn only inside the tiles that changed;
// where the browser cannot decode it the host sends tiles only.  Requests that console
// may refuse carry an id, and console's answer comes back under it: the
// status line says what was refused, a lost lease is taken again, and text
// goes one piece at a time, each once the last has been typed.  The
// desktop's clipboard and the browser's meet: what is copied on the desktop
// is written into the browser's clipboard, and Ctrl+V on the picture first
// puts the browser's clipboard on the desktop's, then sends the keys.
"use strict";

// The address the page came by holds the host's token.  The host's answer
// set a cookie that admits this page, its reloads and its WebSocket while
// the browser runs, so the address shown, kept in the tab's history and seen
// on a shared screen becomes one without the token.
if (location.pathname !== "/")
	history.replaceState(null, "", "/" + location.hash);

const canvas = document.getElementById("screen");
const ctx = canvas.getContext("2d");
const stage = document.getElementById("stage");
const statusLine = document.getElementById("status");
const pasteBox = document.getElementById("paste");
const takeButton = document.getElementById("take");
const cancelButton = document.getElementById("cancel");

let ws = null;
let connected = false;
let shut = "";             // why the host closed the connection, when it will not be tried again by itself
let retry = null;          // the timer of the next try to connect
let lease = null;          // the timer that keeps the lease while focused
let held = new Set();      // key codes this page has pressed
let pressed = new Set();   // mouse buttons this page has pressed
let frames = [];           // times of the last second's frames drawn
let received = [];         // [time, bytes] of the last second's frames
let latency = 0;           // the last frame's, in ms
let lastVideo = -1e9;      // when the last frame of video was drawn
let decodes = null;        // whether this browser decodes the video; null until known
let fw = 0, fh = 0;        // the frame's size
let notes = [];            // what happened last, each shown for a while: [text, until, kind]
let typist = null;         // the text being typed: its pieces, the next one, characters in all and typed

// What the page has drawn, for the status line and for measurements: frames,
// bytes, when the last ones were drawn (ms since the epoch), and the last
// one's milliseconds in the host (frame in to frame out) and here (arrival to drawn).
// after, when set, is called once each frame is drawn (a measurement's hook).
// video counts the frames drawn with their video picture, keys the key frames
// that started a decoder, lost the frames whose video picture did not come
// (a decoder that failed or was not there), errors the decoders that failed.
const stats = {frames: 0, bytes: 0, drawn: [], split: [0, 0], video: 0, keys: 0, lost: 0, errors: 0, after: null};

const aliveMs = 500;       // well inside the 1.8 s lease
const noteMs = 10000;
let maxText = 0;           // bytes of text a request may carry, as the host says on connecting
let maxMessage = 0;        // bytes of a whole message

function send(msg) {
	if (ws && ws.readyState === WebSocket.OPEN)
		ws.send(JSON.stringify(msg));
}

// Requests with an id: what to do with console's answer.  The ids of one
// connection start with a prefix of its own, so an answer meant for an
// earlier connection's request finds nothing here.
const waiting = new Map();
let prefix = "", serial = 0;

function ask(msg, then) {
	if (!ws || ws.readyState !== WebSocket.OPEN)
		return false;
	msg.id = prefix + (serial++).toString(36);
	waiting.set(msg.id, then);
	send(msg);
	return true;
}

// One piece of a long job (a text, a clipboard's text): its answer goes to
// then while the job is still current(); a console that is behind gets the
// same piece again a little later (again).  false when not connected.
function askPiece(msg, current, again, then) {
	return ask(msg, (a) => {
		if (!current())
			return;
		if (a.busy) {
			setTimeout(again, 300);
			return;
		}
		then(a);
	});
}

function answered(a) {
	const then = waiting.get(a.answer);
	if (!then)
		return;
	waiting.delete(a.answer);
	then(a);
}

// A note on the status line: the newest few show, a note of one kind
// (the lease, the text, a refusal) replacing the one before.
function tell(kind, text) {
	notes = notes.filter((n) => n[2] !== kind).concat([[text, performance.now() + noteMs, kind]]).slice(-3);
	showStatus();
}

function showStatus() {
	takeButton.hidden = connected || !shut;
	if (!connected) {
		statusLine.textContent = shut || "not connected";
		return;
	}
	const now = performance.now();
	frames = frames.filter((t) => now - t < 1000);
	received = received.filter((r) => now - r[0] < 1000);
	const bits = received.reduce((sum, r) => sum + r[1], 0) * 8;
	const mode = now - lastVideo < 1000 ? "video" : "tiles";
	let line = "connected \u00b7 " + mode + " \u00b7 " + frames.length + " fps \u00b7 " +
		(bits / 1e6).toFixed(1) + " Mbit/s \u00b7 latency " + Math.round(latency) + " ms";
	if (decodes === false)
		line += location.hash === "#tiles" ? " \u00b7 tiles only, as the address asks" :
			" \u00b7 tiles only: this browser cannot decode video here (no WebCodecs)";
	if (typist)
		line += " \u00b7 typing: " + typist.at + " of " + typist.chars + " characters";
	notes = notes.filter((n) => now < n[1]);
	for (const n of notes)
		line += " \u00b7 " + n[0];
	statusLine.textContent = line;
}

// ---- the lease: held while connected, focused and visible -----------------------

function active() {
	return connected && document.hasFocus() && document.visibilityState === "visible";
}

// An alive answered "no" means console let the lease go (it ran out):
// everything held there is up, and the lease is taken again.
function alive() {
	ask({action: "alive"}, (a) => {
		if (a.ok || a.busy || !lease)
			return;
		held.clear();
		pressed.clear();
		send({action: "enable"});
		tell("lease", "console had let the lease go; taken again");
	});
}

function takeLease() {
	if (lease || !active())
		return;
	send({action: "enable"});
	lease = setInterval(alive, aliveMs);
}

// Everything held goes up at once, not when the lease runs out.
function dropLease() {
	if (lease) {
		clearInterval(lease);
		lease = null;
	}
	held.clear();
	pressed.clear();
	if (pasting)
		pasting.keys = [];
	send({action: "release-all"});
}

window.addEventListener("focus", takeLease);
window.addEventListener("blur", dropLease);
document.addEventListener("visibilitychange", () => {
	if (active())
		takeLease();
	else
		dropLease();
	if (document.visibilityState === "visible" && !ws && !shut)
		connect();
});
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

// ---- video ------------------------------------------------------------------------------

// The host's video is H.264, constrained baseline; the level follows the
// frame's size, and the codec string is read from each key frame itself.
const probeCodec = {codec: "avc1.42E028", codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true};

// Whether the browser decodes the host's video: WebCodecs is there only in
// a secure context (https, or this machine's own address) of a browser
// recent enough.  #tiles in the address asks for tiles only.
async function canDecode() {
	if (location.hash === "#tiles" || typeof VideoDecoder === "undefined")
		return false;
	try {
		return !!(await VideoDecoder.isConfigSupported(probeCodec)).supported;
	} catch (e) {
		return false;
	}
}

// The decoder of the stream being shown: a VideoDecoder with the pictures
// awaited from it, in order; null until a key frame starts one.  Frames
// are decoded as they arrive, ahead of drawing them, while the one before
// is drawn.
let decoder = null;
let keyAsked = false;   // a key frame is asked for and has not come yet

// The codec string of the sequence parameter set in an access unit (Annex
// B): profile, constraints and level as avc1.PPCCLL; null without one.
function codecOf(unit) {
	for (let i = 0; i + 7 < unit.length; i++)
		if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3] & 31) === 7) {
			const hex = (b) => b.toString(16).padStart(2, "0").toUpperCase();
			return "avc1." + hex(unit[i + 4]) + hex(unit[i + 5]) + hex(unit[i + 6]);
		}
	return null;
}

// Whatever waits on a decoder that is dropped gets no picture.
function dropDecoder(dec) {
	if (dec.d.state !== "closed")
		dec.d.close();
	for (const o of dec.outputs)
		o[1](new Error("the decoder was closed"));
	dec.outputs = [];
	if (decoder === dec)
		decoder = null;
}

// A new stream: the decoder before it gives the pictures it still owes,
// then closes.  One that fails is dropped, and the host asked for a key
// frame to start a new one with; until it comes, the video is not drawn.
function startDecoder(codec) {
	const old = decoder;
	if (old)
		old.d.flush().catch(() => {}).finally(() => dropDecoder(old));
	const dec = {outputs: []};
	dec.d = new VideoDecoder({
		output: (picture) => {
			const o = dec.outputs.shift();
			if (o)
				o[0](picture);
			else
				picture.close();
		},
		error: () => {
			stats.errors++;
			const current = decoder === dec;
			dropDecoder(dec);
			if (current)
				askKey();
		},
	});
	// libyuv's BT.601 in limited range, as the stream says too.
	dec.d.configure({codec, optimizeForLatency: true,
		colorSpace: {primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false}});
	decoder = dec;
}

function askKey() {
	if (keyAsked)
		return;
	keyAsked = true;
	send({action: "key-frame"});
}

// The picture of one access unit, or null when there is no decoder for it.
function decode(unit, key, number) {
	if (key) {
		keyAsked = false;
		const codec = codecOf(unit);
		if (!codec)
			return Promise.resolve(null);
		startDecoder(codec);
		stats.keys++;
	}
	if (!decoder) {
		askKey();
		return Promise.resolve(null);
	}
	const dec = decoder;
	const picture = new Promise((resolve, reject) => dec.outputs.push([resolve, reject]));
	try {
		dec.d.decode(new EncodedVideoChunk({type: key ? "key" : "delta", timestamp: number, data: unit}));
	} catch (e) {
		// closed by a failure whose report is still on its way
		dropDecoder(dec);
		askKey();
	}
	return picture;
}

// ---- the frame message --------------------------------------------------------------

// What a picture of a tile is, by its first bytes: a lossless WebP ("RIFF")
// or a JPEG.
function pictureType(bytes) {
	return bytes[0] === 0x52 && bytes[1] === 0x49 ? "image/webp" : "image/jpeg";
}

// The frame message (tools/packet.hpp): width, height, picture count and the
// host's milliseconds from the frame's arrival from console to sending it
// (16 bits each), the frame's number (32 bits), the count of clip
// rectangles and the flags (16 bits each; 1 video, 2 key frame); each clip
// rectangle's x, y, width and height (16 bits); with video the access
// unit's length (32 bits) and bytes; then per picture x, y, width, height
// (16 bits) and its length (32 bits) and bytes; little-endian.  The video
// is drawn inside the clip rectangles only, the pictures over it.
function prepare(buf) {
	const v = new DataView(buf);
	const f = {buf, w: v.getUint16(0, true), h: v.getUint16(2, true), hostMs: v.getUint16(6, true),
		number: v.getUint32(8, true), flags: v.getUint16(14, true), clip: [], arrived: performance.now()};
	const n = v.getUint16(4, true), clips = v.getUint16(12, true);
	received.push([f.arrived, buf.byteLength]);
	let at = 16;
	for (let i = 0; i < clips; i++, at += 8)
		f.clip.push([v.getUint16(at, true), v.getUint16(at + 2, true), v.getUint16(at + 4, true), v.getUint16(at + 6, true)]);
	f.picture = Promise.resolve(null);
	if (f.flags & 1) {
		const len = v.getUint32(at, true);
		f.picture = decode(new Uint8Array(buf, at + 4, len), (f.flags & 2) !== 0, f.number);
		at += 4 + len;
	}
	f.picture = f.picture.catch(() => null);
	const tiles = [];
	for (let i = 0; i < n; i++) {
		const x = v.getUint16(at, true), y = v.getUint16(at + 2, true);
		const len = v.getUint32(at + 8, true);
		const bytes = new Uint8Array(buf, at + 12, len);
		// one that does not decode is left out: the picture heals with the next change
		tiles.push(createImageBitmap(new Blob([bytes], {type: pictureType(bytes)}))
			.then((img) => ({x, y, img}), () => null));
		at += 12 + len;
	}
	f.tiles = Promise.all(tiles);
	return f;
}

// Draws a prepared frame over the one before, once its pictures are decoded.
async function draw(f) {
	const [frame, images] = await Promise.all([f.picture, f.tiles]);
	const {w, h, clip, hostMs, number, arrived, buf} = f;
	if (w !== fw || h !== fh) {
		fw = canvas.width = w;
		fh = canvas.height = h;
		fit();
	}
	if (frame) {
		ctx.save();
		ctx.beginPath();
		for (const r of clip)
			ctx.rect(r[0], r[1], r[2], r[3]);
		ctx.clip();
		ctx.drawImage(frame, 0, 0);
		ctx.restore();
		frame.close();
		stats.video++;
	}
	if (f.flags & 1) {
		lastVideo = performance.now();
		// Without its picture the tiles it changed are stale: the host is
		// asked for a key frame, which comes with every tile.
		if (!frame) {
			stats.lost++;
			askKey();
		}
	}
	for (const t of images)
		if (t) {
			ctx.drawImage(t.img, t.x, t.y);
			t.img.close();
		}
	// Drawn: the next frame is asked for at once, and counted shown once
	// the browser has painted it.
	send({action: "drawn", frame: number});
	requestAnimationFrame(() => {
		latency = hostMs + performance.now() - arrived;
		frames.push(performance.now());
		stats.frames++;
		stats.bytes += buf.byteLength;
		stats.drawn.push(performance.timeOrigin + performance.now());
		stats.split = [hostMs, performance.now() - arrived];
		if (stats.drawn.length > 100)
			stats.drawn.shift();
		if (stats.after)
			stats.after(number);
		showStatus();
	});
}

// ---- the connection --------------------------------------------------------------------

// Why the host closed: refused and displaced are not tried again by
// themselves, so that a page left in a background tab never takes control
// from the one in use; "Take control" asks for it.
const closes = {
	4409: "refused: another page is in control",
	4410: "another page took control",
};

function connect(take) {
	clearTimeout(retry);
	retry = null;
	const url = new URL(take ? "ws?take" : "ws", location.href);
	url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
	const sock = ws = new WebSocket(url);
	ws.binaryType = "arraybuffer";
	prefix = Math.random().toString(36).slice(2, 8) + "-";
	let queue = Promise.resolve();
	// A new connection is a new stream: the host starts it with a key frame.
	if (decoder)
		dropDecoder(decoder);
	keyAsked = false;
	ws.onopen = async () => {
		connected = true;
		shut = "";
		takeLease();
		showStatus();
		if (decodes === null)
			decodes = await canDecode();
		if (ws === sock)
			send({action: "video", decodes});
		showStatus();
	};
	ws.onmessage = (e) => {
		if (typeof e.data === "string") {
			const m = JSON.parse(e.data);
			if ("answer" in m)
				answered(m);
			else if (m.event === "clipboard")
				desktopCopied(m);
			else if (m.busy)
				tell("refused", "console is behind: input was not sent");
			else {
				canvas.classList.toggle("drawn-pointer", !!m.cursor);
				maxText = m.maxText;
				maxMessage = m.maxMessage;
			}
			return;
		}
		// A frame that cannot be decoded still asks for the next one, so the
		// picture heals with the next change instead of stopping.
		const number = e.data.byteLength >= 12 ? new DataView(e.data).getUint32(8, true) : 0;
		let f = null;
		try {
			f = prepare(e.data);
		} catch (err) {
			// drawn below all the same
		}
		queue = queue.then(() => draw(f)).catch(() => send({action: "drawn", frame: number}));
	};
	ws.onclose = (e) => {
		if (ws !== sock)
			return;
		ws = null;
		connected = false;
		shut = closes[e.code] || "";
		if (lease) {
			clearInterval(lease);
			lease = null;
		}
		held.clear();
		pressed.clear();
		waiting.clear();
		pasting = null;
		copied = null;
		stopTyping(e.code === 1013 ? "console was not keeping up" : "the connection closed");
		if (e.code === 1013)
			tell("closed", "the host closed the page: console was not keeping up");
		showStatus();
		// Gone for another reason (the host restarted, the network): tried
		// again while the page is seen.
		if (!shut && document.visibilityState === "visible")
			retry = setTimeout(() => connect(), 2000);
	};
}

takeButton.addEventListener("click", () => {
	if (ws)
		ws.close();
	connect(true);
	canvas.focus();
});

setInterval(showStatus, 1000);

// ---- pointer -------------------------------------------------------------------------

// The frame pixel under the pointer as fractions of the frame's first to last
// column and row; null outside the picture (the letterbox around it), or,
// with clamp, the nearest pixel of the picture's edge.
function where(e, clamp) {
	const r = canvas.getBoundingClientRect();
	if (!fw || r.width <= 0 || r.height <= 0)
		return null;
	let px = Math.floor((e.clientX - r.left) / r.width * fw);
	let py = Math.floor((e.clientY - r.top) / r.height * fh);
	if (clamp) {
		px = Math.min(fw - 1, Math.max(0, px));
		py = Math.min(fh - 1, Math.max(0, py));
	}
	if (px < 0 || py < 0 || px >= fw || py >= fh)
		return null;
	return {x: fw > 1 ? px / (fw - 1) : 0, y: fh > 1 ? py / (fh - 1) : 0};
}

let lastMove = null;

// While a button is down the pointer is followed beyond the picture, held
// to its edge, as the drag goes on there.
window.addEventListener("mousemove", (e) => {
	const p = where(e, pressed.size > 0);
	if (!p || !lease || (lastMove && lastMove.x === p.x && lastMove.y === p.y))
		return;
	lastMove = p;
	send({action: "mouse-move", x: p.x, y: p.y});
});

// A press on the picture captures the pointer, so that the release comes
// here wherever it happens; the release is taken on the whole window for
// any button this page pressed.
canvas.addEventListener("pointerdown", (e) => {
	if (where(e))
		canvas.setPointerCapture(e.pointerId);
});

canvas.addEventListener("mousedown", (e) => {
	const p = where(e);
	if (!p || e.button > 2)
		return;
	e.preventDefault();
	canvas.focus();
	takeLease();
	pressed.add(e.button);
	ask({action: "mouse-down", x: p.x, y: p.y, button: e.button}, refused("a click"));
});

window.addEventListener("mouseup", (e) => {
	if (!pressed.has(e.button))
		return;
	e.preventDefault();
	pressed.delete(e.button);
	const p = where(e, true) || {x: 0, y: 0};
	send({action: "mouse-up", x: p.x, y: p.y, button: e.button});
}, true);
canvas.addEventListener("contextmenu", (e) => e.preventDefault());

// An answer that says no, on the status line.
function refused(what) {
	return (a) => {
		if (!a.ok)
			tell("refused", a.busy ? "console is behind: " + what + " was not sent" : "console refused " + what);
	};
}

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
// normal window); everything else is sent and not acted on here.  Keys
// pressed while the text box has the focus are the box's.
window.addEventListener("keydown", (e) => {
	if (typing() || !e.code || e.code === "Unidentified")
		return;
	// Ctrl+V and Shift+Insert put the browser's clipboard on the desktop's
	// first; the browser may then offer it as a paste event too.
	if (pasteKey(e))
		startPaste();
	else
		e.preventDefault();
	takeLease();
	held.add(e.code);
	keyOut({action: "key", code: e.code, down: true});
}, true);

// A key this page pressed goes up wherever it is released, the text box too.
window.addEventListener("keyup", (e) => {
	if (!e.code || !held.has(e.code))
		return;
	e.preventDefault();
	held.delete(e.code);
	keyOut({action: "key", code: e.code, down: false});
}, true);

// ---- the clipboard ---------------------------------------------------------------------

// Copies on the desktop arrive while this page has control, as console's
// clipboard event lines: pieces joined up to the one without "more", at
// most console's bound of 16 MiB (a longer one is dropped).  A whole text
// goes into the browser's clipboard while the page has the focus, which
// writeText needs; one that arrives meanwhile waits for the focus, the
// newest only.  An empty one (console's word for a desktop where nothing
// was copied, as when the page connects) leaves the browser's clipboard as
// it is: wiping it would lose what the person copied to paste here.
const maxClipboard = 16 << 20; // bytes of UTF-8, and so at most as many UTF-16 units
let copied = null;             // the desktop's text being joined: its pieces and their length
let unwritten = null;          // a whole text waiting for the focus

function desktopCopied(m) {
	if (!copied)
		copied = {pieces: [], length: 0};
	copied.length += m.text.length;
	if (copied.length <= maxClipboard)
		copied.pieces.push(m.text);
	if (m.more)
		return;
	const whole = copied.length <= maxClipboard ? copied.pieces.join("") : null;
	copied = null;
	if (whole === null) {
		tell("clipboard", "the desktop's clipboard holds more than 16 MiB: not copied here");
		return;
	}
	if (whole)
		unwritten = whole;
	writeClipboard();
}

function writeClipboard() {
	if (unwritten === null || !document.hasFocus() || !navigator.clipboard)
		return;
	const text = unwritten;
	unwritten = null;
	navigator.clipboard.writeText(text).catch(() => {
		tell("clipboard", "the browser did not let the page write its clipboard");
	});
}

window.addEventListener("focus", writeClipboard);

// Ctrl+V and Shift+Insert on the picture: the browser's clipboard is put
// on the desktop's (clipboard-set, in pieces of maxText bytes, one at a
// time), and then the keys go as they were pressed, so that the program
// there pastes it itself, as large as it is, PRIMARY too.  Meanwhile every
// key waits, in order: the V press after the text is set, its release
// after the press.  Refused or unreadable, the keys still go and the desktop
// pastes what it had.
let pasting = null; // the paste under way: the keys held back, the text a paste event offered

function pasteKey(e) {
	return !e.repeat && !pasting && ((e.ctrlKey && e.code === "KeyV") || (e.shiftKey && e.code === "Insert"));
}

// A key now, or once the paste under way is done.
function keyOut(msg) {
	if (pasting)
		pasting.keys.push(msg);
	else if (msg.down)
		ask(msg, refused("a key"));
	else
		send(msg);
}

function startPaste() {
	const p = pasting = {keys: [], offered: null};
	const read = navigator.clipboard && navigator.clipboard.readText ? navigator.clipboard.readText()
		: Promise.reject(new Error("no clipboard"));
	// The paste event, if the browser sends one, comes before either.
	read.then((t) => setDesktop(p, t), () => setDesktop(p, p.offered));
}

function endPaste(p, why) {
	if (pasting !== p)
		return;
	pasting = null;
	if (why)
		tell("clipboard", why + ": the desktop pastes what it had");
	for (const msg of p.keys)
		keyOut(msg);
}

// Bytes of s in UTF-8, s being whole characters.
function utf8Length(s) {
	let n = 0;
	for (let i = 0; i < s.length; i++) {
		const c = s.charCodeAt(i);
		n += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c <= 0xdfff ? 2 : 3;
	}
	return n;
}

function setDesktop(p, text) {
	if (pasting !== p)
		return;
	if (typeof text !== "string") {
		endPaste(p, "the browser gave the page no clipboard text");
		return;
	}
	// NUL is no clipboard character; a lone half of a surrogate pair is none.
	text = whole(text.replace(/\0/g, ""));
	if (utf8Length(text) > maxClipboard) {
		endPaste(p, "the browser's clipboard holds more than 16 MiB");
		return;
	}
	p.list = text ? pieces(text).list : [{text: ""}];
	p.next = 0;
	setNext(p);
}

function setNext(p) {
	if (pasting !== p)
		return;
	if (p.next === p.list.length) {
		endPaste(p);
		return;
	}
	const more = p.next + 1 < p.list.length;
	const piece = {action: "clipboard-set", text: p.list[p.next].text, more};
	const sent = askPiece(piece, () => pasting === p, () => setNext(p), (a) => {
		if (!a.ok) {
			endPaste(p, "console refused the clipboard's text (the lease may have run out)");
			return;
		}
		p.next++;
		setNext(p);
	});
	if (!sent)
		endPaste(p, "the page is not connected");
}

// ---- text and shortcuts ------------------------------------------------------------------

// Text is typed in pieces, one at a time: the next goes once console has
// answered the last, so the picture and the keys keep moving meanwhile and
// a refusal stops the text where it happened.  A piece holds at most
// maxText bytes of UTF-8 and, written as JSON, fits a message; it is cut
// between characters (never inside a surrogate pair).  What console cannot
// type the host leaves out and counts.

// Bytes of a character (a code point) in UTF-8, and in a JSON string.
function utf8Bytes(c) {
	return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

function jsonBytes(c) {
	if (c === 0x22 || c === 0x5c || c === 8 || c === 9 || c === 10 || c === 12 || c === 13)
		return 2;
	return c < 0x20 ? 6 : utf8Bytes(c);
}

// The pieces of s, each with the count of characters before it, and the
// count of all.  One pass over the text: linear in its length.
function pieces(s) {
	const out = [];
	const room = maxMessage - 100; // the message around the text, its id included
	let from = 0, bytes = 0, json = 0, chars = 0, start = 0;
	for (let i = 0; i < s.length;) {
		const c = s.codePointAt(i);
		const n = c > 0xffff ? 2 : 1;
		if (bytes + utf8Bytes(c) > maxText || json + jsonBytes(c) > room) {
			out.push({text: s.slice(from, i), at: start});
			from = i;
			start = chars;
			bytes = json = 0;
		}
		bytes += utf8Bytes(c);
		json += jsonBytes(c);
		chars++;
		i += n;
	}
	if (from < s.length)
		out.push({text: s.slice(from), at: start});
	return {list: out, chars};
}

// A lone half of a surrogate pair, which is no character, as U+FFFD.
function whole(s) {
	return s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
}

// Line ends as line feeds, and whole characters.
function clean(s) {
	return whole(s.replace(/\r\n?/g, "\n"));
}

function typeText(s) {
	s = clean(s);
	if (!s || !maxText || !connected)
		return false;
	stopTyping("another text was started");
	takeLease();
	// Keys held for the paste shortcut must not modify what is typed.
	for (const code of held)
		send({action: "key", code, down: false});
	held.clear();
	typist = Object.assign(pieces(s), {next: 0, at: 0, dropped: 0});
	cancelButton.hidden = false;
	typeNext(typist);
	return true;
}

function typeNext(t) {
	if (typist !== t)
		return;
	if (t.next === t.list.length) {
		typist = null;
		cancelButton.hidden = true;
		tell("text", "typed " + t.chars + " characters" +
			(t.dropped ? "; " + t.dropped + " could not be typed and were left out" : ""));
		return;
	}
	const piece = t.list[t.next];
	t.at = piece.at;
	showStatus();
	const sent = askPiece({action: "text", text: piece.text}, () => typist === t, () => typeNext(t), (a) => {
		if (!a.ok) {
			stopTyping("console refused it (the lease may have run out)");
			return;
		}
		t.dropped += a.dropped || 0;
		t.next++;
		typeNext(t);
	});
	if (!sent)
		stopTyping("the page is not connected");
}

// Stops the text being typed, saying where and why.
function stopTyping(why) {
	const t = typist;
	if (!t)
		return;
	typist = null;
	cancelButton.hidden = true;
	tell("text", "text stopped at character " + t.at + " of " + t.chars + ": " + why);
}

cancelButton.addEventListener("click", () => {
	stopTyping("cancelled");
	canvas.focus();
});

// A paste the keys started offers its text for a browser that does not let
// the page read the clipboard; any other (the browser's menu) is typed.
window.addEventListener("paste", (e) => {
	if (typing())
		return;
	e.preventDefault();
	if (pasting)
		pasting.offered = e.clipboardData.getData("text/plain");
	else
		typeText(e.clipboardData.getData("text/plain"));
});

function typeBox() {
	if (typeText(pasteBox.value))
		pasteBox.value = "";
	canvas.focus();
}

document.getElementById("type").addEventListener("click", typeBox);
// Enter is a line feed in the box; Ctrl+Enter types.
pasteBox.addEventListener("keydown", (e) => {
	if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
		e.preventDefault();
		typeBox();
	}
});

for (const b of document.querySelectorAll("[data-shortcut]"))
	b.addEventListener("click", () => {
		takeLease();
		ask({action: "shortcut", name: b.dataset.shortcut}, refused("the shortcut"));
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
