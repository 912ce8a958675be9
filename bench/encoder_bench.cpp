// The encoders the viewer could send frames of a screen in motion with, on
// the same frames: 1920x1080, a detailed page of text lines in several
// colours on light and dark bands with a colour gradient beside it,
// scrolling 6 rows a frame, with six filled circles moving over it, at 30
// frames a second (what build/tools/motion draws, made here in memory).
// Each encoder gets the same I420 frames (libyuv's ABGRToI420, as the host
// does) and is timed in CPU and wall time a frame; its stream is decoded
// again (openh264's decoder for H.264, libvpx's own measure for VP8) for
// the luma PSNR against its input, mean and worst frame.  The host's own
// setting (tools/video.cpp) is one of the rows.
//
// Then, for the rule of when frames go as video: motion over a share of the
// screen only, the rest still, sent as the host's quick JPEG tiles of what
// changed or as the host's video, bytes and CPU a frame.
//
// Then, for the final refresh that makes a still picture exact: PNG at
// zlib levels 1, 3 and 6 and WebP lossless at methods 0 and 4, beside the
// sharp JPEG grade and its mean absolute error per channel, on the text and
// on the gradient of the same page and on a photograph-like picture (smooth
// shading with noise), in tiles of 64 rows across the whole width as the
// host sends them.
//
//   encoder_bench [FRAMES]     (default 150)
#include "openh264.hpp"
#include "video.hpp"

#include <libyuv.h>
#include <png.h>
#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <webp/encode.h>

#include <cstdint>
// x264.h wants the fixed-width types declared before it.
#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

const int W = 1920, H = 1080, fps = 30;
int frames = 150;

double clock_ms(clockid_t id)
{
	timespec t;
	clock_gettime(id, &t);
	return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// ---- the frames ---------------------------------------------------------------------

std::vector<uint8_t> page; // W x 3H RGBA: the picture that scrolls

void make_page()
{
	std::mt19937 r(7);
	page.assign((size_t)W * H * 3 * 4, 255);
	uint8_t glyph[64][16];
	for (auto& g : glyph)
		for (auto& row : g)
			row = (uint8_t)(r() & r());
	for (int y = 0; y < H * 3; y++)
		for (int x = 0; x < W; x++) {
			uint8_t* p = &page[((size_t)y * W + x) * 4];
			int dark = (y / 200) % 4 == 1;
			p[0] = dark ? 30 : 250;
			p[1] = dark ? 30 : 248;
			p[2] = dark ? 40 : 240;
			if (x > 1300) {
				p[0] = (uint8_t)(x / 3);
				p[1] = (uint8_t)(y / 7);
				p[2] = (uint8_t)((x + y) / 5);
			}
		}
	for (int line = 0; line < H * 3 / 18; line++) {
		uint32_t colour = r();
		int len = 40 + r() % 110;
		int dark = (line * 18 / 200) % 4 == 1;
		for (int c = 0; c < len && c * 8 + 20 < 1290; c++) {
			int g = r() % 64;
			if (r() % 7 == 0)
				continue;
			for (int gy = 0; gy < 16; gy++)
				for (int gx = 0; gx < 8; gx++) {
					if (!(glyph[g][gy] >> gx & 1))
						continue;
					uint8_t* p = &page[((size_t)(line * 18 + gy) * W + 20 + c * 8 + gx) * 4];
					p[0] = dark ? 220 : colour & 0x7f;
					p[1] = dark ? 220 : colour >> 8 & 0x7f;
					p[2] = dark ? 220 : colour >> 16 & 0x7f;
				}
		}
	}
}

// Frame i, with motion in the top rows rows only (the rest holds frame 0).
void frame_at(int i, int rows, uint8_t* out)
{
	int off = (i * 6) % (H * 2);
	std::memcpy(out, &page[(size_t)off * W * 4], (size_t)rows * W * 4);
	std::memcpy(out + (size_t)rows * W * 4, &page[(size_t)rows * W * 4], (size_t)(H - rows) * W * 4);
	for (int s = 0; s < 6; s++) {
		int cx = (int)(W / 2 + (W / 3) * std::sin(i * 0.05 + s));
		int cy = (int)(rows / 2 + (rows / 3) * std::cos(i * 0.07 + s * 2));
		int rad = std::min(60 + s * 10, rows / 4);
		for (int y = std::max(0, cy - rad); y < std::min(rows, cy + rad); y++)
			for (int x = std::max(0, cx - rad); x < std::min(W, cx + rad); x++) {
				if ((x - cx) * (x - cx) + (y - cy) * (y - cy) >= rad * rad)
					continue;
				uint8_t* p = &out[((size_t)y * W + x) * 4];
				p[0] = (uint8_t)(s * 40 + x - cx);
				p[1] = (uint8_t)(200 - s * 30);
				p[2] = (uint8_t)(y - cy + 128);
			}
	}
}

struct I420 {
	std::vector<uint8_t> y, u, v;
};

void to_i420(const uint8_t* rgba, I420* f)
{
	f->y.resize((size_t)W * H);
	f->u.resize((size_t)W * H / 4);
	f->v.resize((size_t)W * H / 4);
	libyuv::ABGRToI420(rgba, W * 4, f->y.data(), W, f->u.data(), W / 2, f->v.data(), W / 2, W, H);
}

double psnr(double se, double n)
{
	return se == 0 ? 99 : 10 * std::log10(255.0 * 255 * n / se);
}

double psnr_y(const uint8_t* a, const uint8_t* b, int stride_b)
{
	double se = 0;
	for (int y = 0; y < H; y++)
		for (int x = 0; x < W; x++) {
			double d = (double)a[(size_t)y * W + x] - b[(size_t)y * stride_b + x];
			se += d * d;
		}
	return psnr(se, (double)W * H);
}

// ---- encoders --------------------------------------------------------------------------

// A decoder of H.264 apart from the encoder's own, to measure what a page sees.
struct Decoder {
	WelsDecoder* d = wels_decoder();
	~Decoder() { wels_decoder_free(d); }
	// PSNR of the decoded frame against y; -1 when none came out.
	double psnr_of(const std::string& unit, const uint8_t* y)
	{
		int stride;
		const uint8_t* got = wels_decode(d, unit, &stride);
		return got ? psnr_y(y, got, stride) : -1;
	}
};

struct Row {
	std::string name;
	double cpu = 0, wall = 0, bytes = 0, psnr_sum = 0, worst = 99;
	int measured = 0;
};

void print_row(const Row& r)
{
	std::printf("%-38s %8.2f %8.2f %9.0f", r.name.c_str(), r.cpu / frames, r.wall / frames,
	            r.bytes * fps / frames / 1024);
	if (r.measured)
		std::printf(" %8.2f %8.2f\n", r.psnr_sum / r.measured, r.worst);
	else
		std::printf(" %8s %8s\n", "-", "-");
}

void note_psnr(Row* r, double q)
{
	if (q < 0)
		return;
	r->psnr_sum += q;
	r->worst = std::min(r->worst, q);
	r->measured++;
}

// One encoder over the frames: encode(frame's RGBA, its I420, index, unit
// out) is timed; the unit then goes to the decoder.
void run(Row r, const std::function<void(const uint8_t*, const I420&, int, std::string*)>& encode, int rows = H,
         int decode = 1)
{
	std::vector<uint8_t> rgba((size_t)W * H * 4);
	I420 f;
	Decoder dec;
	std::string unit;
	for (int i = 0; i < frames; i++) {
		frame_at(i, rows, rgba.data());
		double c0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), w0 = clock_ms(CLOCK_MONOTONIC);
		to_i420(rgba.data(), &f);
		encode(rgba.data(), f, i, &unit);
		r.cpu += clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0;
		r.wall += clock_ms(CLOCK_MONOTONIC) - w0;
		r.bytes += (double)unit.size();
		if (decode && !unit.empty())
			note_psnr(&r, dec.psnr_of(unit, f.y.data()));
	}
	print_row(r);
}

x264_t* x264_with(const char* preset, int crf, int kbps, int buf, int threads)
{
	x264_param_t p;
	x264_param_default_preset(&p, preset, "zerolatency");
	p.i_width = W;
	p.i_height = H;
	p.i_csp = X264_CSP_I420;
	p.i_fps_num = fps;
	p.i_fps_den = 1;
	p.i_threads = threads;
	p.b_sliced_threads = 1;
	if (crf) {
		p.rc.i_rc_method = X264_RC_CRF;
		p.rc.f_rf_constant = (float)crf;
	} else {
		p.rc.i_rc_method = X264_RC_ABR;
		p.rc.i_bitrate = kbps;
	}
	p.rc.i_vbv_max_bitrate = kbps;
	p.rc.i_vbv_buffer_size = buf;
	p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
	p.b_repeat_headers = 1;
	p.b_annexb = 1;
	p.i_log_level = X264_LOG_NONE;
	x264_param_apply_profile(&p, "baseline");
	return x264_encoder_open(&p);
}

void run_x264(const char* name, const char* preset, int crf, int kbps, int buf, int threads)
{
	x264_t* e = x264_with(preset, crf, kbps, buf, threads);
	x264_picture_t in;
	x264_picture_alloc(&in, X264_CSP_I420, W, H);
	run({name}, [&](const uint8_t*, const I420& f, int i, std::string* unit) {
		std::memcpy(in.img.plane[0], f.y.data(), f.y.size());
		std::memcpy(in.img.plane[1], f.u.data(), f.u.size());
		std::memcpy(in.img.plane[2], f.v.data(), f.v.size());
		in.i_pts = i;
		x264_nal_t* nal;
		int n;
		x264_picture_t out;
		int size = x264_encoder_encode(e, &nal, &n, &in, &out);
		unit->assign(size > 0 ? (const char*)nal[0].p_payload : "", size > 0 ? (size_t)size : 0);
	});
	x264_picture_clean(&in);
	x264_encoder_close(e);
}

// The host's own encoder, tools/video.cpp, from the frame's RGBA.
void run_host(int rows, const char* name)
{
	run({name}, [](const uint8_t* rgba, const I420&, int i, std::string* unit) {
		int keyed;
		video_encode(rgba, W, H, fps, i * 1000.0 / fps, 0, unit, &keyed);
	}, rows);
	video_close();
}

void run_vp8(const char* name, int cpu_used, int kbps)
{
	vpx_codec_enc_cfg_t cfg;
	vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
	cfg.g_w = W;
	cfg.g_h = H;
	cfg.g_timebase = {1, fps};
	cfg.rc_target_bitrate = (unsigned)kbps;
	cfg.g_threads = 2;
	cfg.g_lag_in_frames = 0;
	cfg.rc_end_usage = VPX_CBR;
	cfg.kf_mode = VPX_KF_DISABLED;
	cfg.rc_buf_sz = 500;
	cfg.rc_buf_initial_sz = 300;
	cfg.rc_buf_optimal_sz = 400;
	cfg.rc_min_quantizer = 4;
	cfg.rc_max_quantizer = 56;
	vpx_codec_ctx_t c;
	vpx_codec_enc_init(&c, vpx_codec_vp8_cx(), &cfg, VPX_CODEC_USE_PSNR);
	vpx_codec_control(&c, VP8E_SET_CPUUSED, cpu_used);
	vpx_codec_control(&c, VP8E_SET_TOKEN_PARTITIONS, 2);
	vpx_image_t img;
	vpx_img_alloc(&img, VPX_IMG_FMT_I420, W, H, 16);
	Row r{name};
	std::vector<uint8_t> rgba((size_t)W * H * 4);
	for (int i = 0; i < frames; i++) {
		frame_at(i, H, rgba.data());
		double c0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), w0 = clock_ms(CLOCK_MONOTONIC);
		libyuv::ABGRToI420(rgba.data(), W * 4, img.planes[0], img.stride[0], img.planes[1], img.stride[1],
		                   img.planes[2], img.stride[2], W, H);
		vpx_codec_encode(&c, &img, i, 1, 0, VPX_DL_REALTIME);
		vpx_codec_iter_t it = nullptr;
		while (const vpx_codec_cx_pkt_t* pk = vpx_codec_get_cx_data(&c, &it)) {
			if (pk->kind == VPX_CODEC_CX_FRAME_PKT)
				r.bytes += (double)pk->data.frame.sz;
			if (pk->kind == VPX_CODEC_PSNR_PKT)
				note_psnr(&r, pk->data.psnr.psnr[1]);
		}
		r.cpu += clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0;
		r.wall += clock_ms(CLOCK_MONOTONIC) - w0;
	}
	print_row(r);
	vpx_img_free(&img);
	vpx_codec_destroy(&c);
}

void run_openh264(const char* name, int kbps)
{
	WelsEncoder* e = wels_encoder(W, H, fps, kbps);
	run({name}, [&](const uint8_t*, const I420& f, int i, std::string* unit) {
		wels_encode(e, f.y.data(), f.u.data(), f.v.data(), i * 1000 / fps, unit);
	});
	wels_encoder_free(e);
}

// ---- tiles or video, by the share of the screen in motion --------------------------------

tjhandle jpeg;

// The changed 64x64 tiles of cur against prev, each a JPEG of the grade.
size_t jpeg_tiles(const uint8_t* prev, const uint8_t* cur, int sampling, int quality)
{
	size_t bytes = 0;
	for (int y = 0; y < H; y += 64)
		for (int x = 0; x < W; x += 64) {
			int tw = std::min(64, W - x), th = std::min(64, H - y);
			int same = 1;
			for (int r = 0; r < th && same; r++)
				same = !std::memcmp(prev + ((size_t)(y + r) * W + x) * 4, cur + ((size_t)(y + r) * W + x) * 4,
				                    (size_t)tw * 4);
			if (same)
				continue;
			unsigned char* buf = nullptr;
			unsigned long size = 0;
			tjCompress2(jpeg, cur + ((size_t)y * W + x) * 4, tw, W * 4, th, TJPF_RGBA, &buf, &size, sampling,
			            quality, TJFLAG_FASTDCT);
			bytes += size;
			tjFree(buf);
		}
	return bytes;
}

void run_share(int rows)
{
	char name[64];
	std::snprintf(name, sizeof name, "%3d%% moving: quick JPEG tiles", rows * 100 / H);
	std::vector<uint8_t> prev((size_t)W * H * 4);
	frame_at(0, rows, prev.data());
	run({name}, [&](const uint8_t* rgba, const I420&, int, std::string* unit) {
		unit->assign(jpeg_tiles(prev.data(), rgba, TJSAMP_420, 70), 'j');
		std::memcpy(prev.data(), rgba, prev.size());
	}, rows, 0);
	std::snprintf(name, sizeof name, "%3d%% moving: video (host)", rows * 100 / H);
	run_host(rows, name);
}

// ---- the final refresh --------------------------------------------------------------------

struct Sink {
	std::string* out;
};

void png_append(png_structp png, png_bytep data, png_size_t n)
{
	((Sink*)png_get_io_ptr(png))->out->append((const char*)data, n);
}

void png_nothing(png_structp)
{
}

void lossless_png(const uint8_t* rgba, int w, int h, int stride, int level, std::string* out)
{
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	Sink s{out};
	png_set_write_fn(png, &s, png_append, png_nothing);
	png_set_compression_level(png, level);
	png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
	             PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	png_set_filler(png, 0, PNG_FILLER_AFTER);
	for (int y = 0; y < h; y++)
		png_write_row(png, rgba + (size_t)y * stride);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
}

void lossless_webp(const uint8_t* rgba, int w, int h, int stride, int method, std::string* out)
{
	WebPConfig cfg;
	WebPConfigInit(&cfg);
	WebPConfigLosslessPreset(&cfg, method);
	WebPPicture pic;
	WebPPictureInit(&pic);
	pic.use_argb = 1;
	pic.width = w;
	pic.height = h;
	WebPPictureImportRGBX(&pic, rgba, stride);
	WebPMemoryWriter mem;
	WebPMemoryWriterInit(&mem);
	pic.writer = WebPMemoryWrite;
	pic.custom_ptr = &mem;
	WebPEncode(&cfg, &pic);
	out->assign((const char*)mem.mem, mem.size);
	WebPMemoryWriterClear(&mem);
	WebPPictureFree(&pic);
}

// Mean absolute error per channel of the sharp JPEG grade.
double sharp_jpeg(const uint8_t* rgba, int w, int h, int stride, std::string* out)
{
	unsigned char* buf = nullptr;
	unsigned long size = 0;
	tjCompress2(jpeg, rgba, w, stride, h, TJPF_RGBA, &buf, &size, TJSAMP_444, 85, TJFLAG_FASTDCT);
	out->assign((const char*)buf, size);
	tjhandle d = tjInitDecompress();
	std::vector<uint8_t> back((size_t)w * h * 4);
	tjDecompress2(d, buf, size, back.data(), w, w * 4, h, TJPF_RGBA, 0);
	tjDestroy(d);
	tjFree(buf);
	double sum = 0;
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w * 4; x++)
			if (x % 4 != 3)
				sum += std::abs((int)back[(size_t)y * w * 4 + x] - rgba[(size_t)y * stride + x]);
	return sum / ((double)w * h * 3);
}

struct Picture {
	const char* name;
	const uint8_t* rgba;
	int w, h, stride;
};

void run_refresh(const Picture& p)
{
	struct Way {
		const char* name;
		std::function<double(const uint8_t*, int, int, int, std::string*)> pack;
	};
	const Way ways[] = {
		{"PNG level 1", [](const uint8_t* a, int w, int h, int s, std::string* o) { lossless_png(a, w, h, s, 1, o); return 0.0; }},
		{"PNG level 3", [](const uint8_t* a, int w, int h, int s, std::string* o) { lossless_png(a, w, h, s, 3, o); return 0.0; }},
		{"PNG level 6", [](const uint8_t* a, int w, int h, int s, std::string* o) { lossless_png(a, w, h, s, 6, o); return 0.0; }},
		{"WebP lossless method 0", [](const uint8_t* a, int w, int h, int s, std::string* o) { lossless_webp(a, w, h, s, 0, o); return 0.0; }},
		{"WebP lossless method 4", [](const uint8_t* a, int w, int h, int s, std::string* o) { lossless_webp(a, w, h, s, 4, o); return 0.0; }},
		{"JPEG sharp (4:4:4, 85)", sharp_jpeg},
	};
	for (const Way& way : ways) {
		double c0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), bytes = 0, err = 0;
		std::string out;
		int n = 0;
		for (int y = 0; y < p.h; y += 64, n++) {
			int th = std::min(64, p.h - y);
			out.clear();
			err += way.pack(p.rgba + (size_t)y * p.stride, p.w, th, p.stride, &out) * th;
			bytes += (double)out.size();
		}
		double cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0;
		std::printf("%-24s %-24s %9.0f %9.2f %9.2f\n", p.name, way.name, bytes / 1024, cpu, err / p.h);
	}
}

} // namespace

int main(int argc, char** argv)
{
	if (argc > 1)
		frames = std::max(2, std::atoi(argv[1]));
	make_page();
	jpeg = tjInitCompress();
	std::printf("1920x1080 at %d/s, %d frames, whole screen moving\n", fps, frames);
	std::printf("%-38s %8s %8s %9s %8s %8s\n", "encoder", "cpu ms", "wall ms", "KiB/s", "PSNR Y", "worst");
	run_x264("x264 ultrafast abr 6000k", "ultrafast", 0, 6000, 400, 2);
	run_x264("x264 ultrafast abr 10000k buf 5000k", "ultrafast", 0, 10000, 5000, 2);
	run_x264("x264 ultrafast crf 23 max 10000k", "ultrafast", 23, 10000, 5000, 2);
	run_x264("x264 ultrafast crf 26 max 10000k", "ultrafast", 26, 10000, 5000, 2);
	run_x264("x264 ultrafast crf 23 max 10000k 1 thr", "ultrafast", 23, 10000, 5000, 1);
	run_x264("x264 superfast crf 23 max 10000k", "superfast", 23, 10000, 5000, 2);
	run_host(H, "x264 ultrafast crf 20 max 10000k (host)");
	run_openh264("openh264 screen 10000k", 10000);
	run_vp8("vp8 realtime cpu-used 16 10000k", 16, 10000);
	run_vp8("vp8 realtime cpu-used 8 10000k", 8, 10000);
	std::printf("(PSNR: H.264 decoded by openh264's decoder, VP8 by libvpx's own measure; Y against the "
	            "I420 input; cpu and wall include RGBA to I420)\n\n");

	std::printf("part of the screen moving, the rest still\n");
	std::printf("%-38s %8s %8s %9s %8s %8s\n", "frames sent as", "cpu ms", "wall ms", "KiB/s", "PSNR Y", "worst");
	for (int rows : {H / 16, H / 8, H / 4, H / 2, H})
		run_share(rows);
	std::printf("\n");

	std::printf("the final refresh, in tiles 64 rows high across the width\n");
	std::printf("%-24s %-24s %9s %9s %9s\n", "picture", "as", "KiB", "cpu ms", "mean err");
	std::vector<uint8_t> photo((size_t)W * H * 4);
	std::mt19937 r(3);
	for (int y = 0; y < H; y++)
		for (int x = 0; x < W; x++) {
			uint8_t* p = &photo[((size_t)y * W + x) * 4];
			int n = (int)(r() % 9) - 4;
			p[0] = (uint8_t)std::clamp((int)(128 + 100 * std::sin(x / 150.0) * std::cos(y / 90.0)) + n, 0, 255);
			p[1] = (uint8_t)std::clamp((int)(120 + 90 * std::sin((x + y) / 210.0)) + n, 0, 255);
			p[2] = (uint8_t)std::clamp((int)(100 + 80 * std::cos(x / 60.0 - y / 140.0)) + n, 0, 255);
			p[3] = 255;
		}
	run_refresh({"text (1300 columns)", page.data(), 1300, H, W * 4});
	run_refresh({"gradient (620 columns)", page.data() + 1300 * 4, W - 1300, H, W * 4});
	run_refresh({"photograph-like", photo.data(), W, H, W * 4});
	tjDestroy(jpeg);
	return 0;
}
