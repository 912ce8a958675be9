// video: frames as H.264 for the page, when much of the screen keeps
// changing (view.cpp decides when).  One encoder, opened for a frame size
// and kept until the size changes: x264 with the ultrafast preset tuned for
// zero latency, constrained baseline (what every WebCodecs decoder takes),
// a constant rate factor held under a bit rate cap (10 Mbit/s over the
// frames' real spacing), two sliced threads;
// each frame comes out at once as its own access unit in Annex B form, the
// sequence and picture parameter sets before every key frame.  The frame's
// RGBA becomes I420 through libyuv.  No I/O, no messages: the results are
// 1 for done, 0 for failed.
#pragma once
#include <cstdint>
#include <string>

struct x264_param_t;

// The settings chosen by bench/encoder_bench (its table shows why): a
// frame of w x h at fps frames a second.
void video_settings(x264_param_t* p, uint32_t w, uint32_t h, int fps);

// Encodes one frame of w x h RGBA pixels (rows packed), taken at ms (a
// clock in milliseconds that only goes forward), into out: a key frame when
// key is set, or when the encoder is new (the first frame, or one of
// another size or rate), as *keyed then says.  0 when x264 fails.
int video_encode(const uint8_t* rgba, uint32_t w, uint32_t h, int fps, double ms, int key, std::string* out,
                 int* keyed);

// Frees the encoder; the next frame starts a new one.
void video_close();
