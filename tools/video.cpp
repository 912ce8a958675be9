// video: frames as H.264 for the page; see video.hpp.
#include "video.hpp"

#include <libyuv.h>

#include <cstdint>
// x264.h wants the fixed-width types declared before it.
#include <x264.h>

namespace {

x264_t* encoder;
x264_picture_t picture; // the I420 input, allocated with the encoder
uint32_t open_w, open_h;
int open_fps;
int64_t last_pts;
double last_ms, spacing; // the last frame's time and the frames' mean spacing
int cap;                 // the bit rate cap x264 has now, kbit/s

// The cap x264 is given holds for frames at open_fps a second; frames come
// only when the screen changes, and where they come less often (a slow
// page, a busy machine) each may take more, the bytes a second staying
// under max_kbit.
const int max_kbit = 10000;

// 4:2:0 needs even sides: an odd last column or row is encoded once more,
// outside the frame, where the page draws nothing.
uint32_t even(uint32_t v)
{
	return (v + 1) & ~1u;
}

int open(uint32_t w, uint32_t h, int fps)
{
	video_close();
	x264_param_t p;
	video_settings(&p, w, h, fps);
	encoder = x264_encoder_open(&p);
	if (!encoder)
		return 0;
	if (x264_picture_alloc(&picture, X264_CSP_I420, (int)even(w), (int)even(h)) < 0) {
		x264_encoder_close(encoder);
		encoder = nullptr;
		return 0;
	}
	open_w = w;
	open_h = h;
	open_fps = fps;
	last_pts = -1;
	last_ms = spacing = 0;
	cap = max_kbit;
	return 1;
}

// Follows the frames' spacing and gives x264 the cap for it, up to four
// times the one at open_fps, when it has moved by a fifth.
void pace(double ms)
{
	if (last_ms > 0 && ms > last_ms) {
		double d = ms - last_ms < 1000 ? ms - last_ms : 1000;
		spacing = spacing > 0 ? spacing * 0.8 + d * 0.2 : d;
	}
	last_ms = ms;
	double want = max_kbit * spacing * open_fps / 1000;
	int to = want < max_kbit ? max_kbit : want > 4 * max_kbit ? 4 * max_kbit : (int)want;
	if ((to > cap ? to - cap : cap - to) * 5 < cap)
		return;
	x264_param_t p;
	x264_encoder_parameters(encoder, &p);
	p.rc.i_vbv_max_bitrate = to;
	p.rc.i_vbv_buffer_size = to / 2;
	if (x264_encoder_reconfig(encoder, &p) == 0)
		cap = to;
}

} // namespace

void video_settings(x264_param_t* p, uint32_t w, uint32_t h, int fps)
{
	x264_param_default_preset(p, "ultrafast", "zerolatency");
	p->i_width = (int)even(w);
	p->i_height = (int)even(h);
	p->i_csp = X264_CSP_I420;
	p->i_fps_num = (uint32_t)fps;
	p->i_fps_den = 1;
	p->i_threads = 2;
	p->b_sliced_threads = 1;
	// Beyond ultrafast: motion found to the quarter pixel, as a screen
	// scaled to the frame scrolls by fractions of a pixel.  On
	// build/tools/motion's scrolling text in the page, about 1 dB more for
	// fewer bytes at 3 ms more a frame.  CABAC would give 1.3 dB more but
	// costs 6 ms a frame here and as much again in the page's decoder,
	// taking the latency past 80 ms.
	p->analyse.i_subpel_refine = 1;
	// 23 gives 44 dB on the encoder bench's synthetic text, but the page
	// showed 30 to 33 dB (luma) of build/tools/motion's finer text scaled
	// from 2560x1440: 20 buys about 2.5 dB for a sixth more bytes.
	p->rc.i_rc_method = X264_RC_CRF;
	p->rc.f_rf_constant = 20;
	p->rc.i_vbv_max_bitrate = max_kbit; // kbit/s
	p->rc.i_vbv_buffer_size = max_kbit / 2;
	// Key frames only when asked for: a fresh stream, a page that lost its
	// way, a page that came anew; never of x264's own accord at a change
	// of scene, each of which would have the page start a new decoder.
	p->i_keyint_max = X264_KEYINT_MAX_INFINITE;
	p->i_scenecut_threshold = 0;
	p->b_repeat_headers = 1;
	p->b_annexb = 1;
	p->i_log_level = X264_LOG_NONE;
	// What libyuv's conversion is: BT.601 in limited range, said in the
	// stream so that the page turns it back into the same colours.
	p->vui.i_colorprim = 6;
	p->vui.i_transfer = 6;
	p->vui.i_colmatrix = 6;
	p->vui.b_fullrange = 0;
	x264_param_apply_profile(p, "baseline");
}

int video_encode(const uint8_t* rgba, uint32_t w, uint32_t h, int fps, double ms, int key, std::string* out,
                 int* keyed)
{
	out->clear();
	*keyed = 0;
	if (!encoder || w != open_w || h != open_h || fps != open_fps) {
		if (!open(w, h, fps))
			return 0;
		key = 1;
	}
	x264_image_t& img = picture.img;
	if (libyuv::ABGRToI420(rgba, (int)w * 4, img.plane[0], img.i_stride[0], img.plane[1], img.i_stride[1],
	                       img.plane[2], img.i_stride[2], (int)w, (int)h))
		return 0;
	pace(ms);
	picture.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
	// Strictly rising, whatever the clock says.
	int64_t pts = (int64_t)ms;
	picture.i_pts = last_pts = pts > last_pts ? pts : last_pts + 1;
	x264_nal_t* nal;
	int count;
	x264_picture_t done;
	int size = x264_encoder_encode(encoder, &nal, &count, &picture, &done);
	// The unit must be this frame's: the page draws it inside this frame's
	// changed tiles.  An encoder that holds frames back is of no use here.
	if (size > 0 && done.i_pts != picture.i_pts) {
		video_close();
		return 0;
	}
	if (size < 0)
		return 0;
	// The payloads of one call follow each other in one buffer.
	if (size > 0)
		out->assign((const char*)nal[0].p_payload, (size_t)size);
	*keyed = size > 0 && done.b_keyframe;
	return size > 0;
}

void video_close()
{
	if (!encoder)
		return;
	x264_picture_clean(&picture);
	x264_encoder_close(encoder);
	encoder = nullptr;
}
