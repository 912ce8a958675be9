// The frame message; see packet.hpp.
#include "packet.hpp"

namespace {

void put16(std::string* s, uint32_t v)
{
	s->push_back((char)(v & 255));
	s->push_back((char)(v >> 8 & 255));
}

void put32(std::string* s, uint32_t v)
{
	put16(s, v & 0xffff);
	put16(s, v >> 16);
}

void set16(std::string* s, size_t at, uint32_t v)
{
	(*s)[at] = (char)(v & 255);
	(*s)[at + 1] = (char)(v >> 8 & 255);
}

uint32_t get16(const std::string& s, size_t at)
{
	return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8;
}

void put_rect(std::string* s, const Rect& r)
{
	put16(s, r.x);
	put16(s, r.y);
	put16(s, r.w);
	put16(s, r.h);
}

} // namespace

void packet_start(const Shot& f, std::string* out)
{
	out->clear();
	put16(out, f.w);
	put16(out, f.h);
	put16(out, 0); // pictures, counted as they come
	put16(out, 0); // the milliseconds, once known
	put32(out, f.number);
	put16(out, 0); // clip rectangles
	put16(out, 0); // flags
}

void packet_video(const std::vector<Rect>& clip, const std::string& unit, int key, std::string* out)
{
	set16(out, 12, (uint32_t)clip.size());
	set16(out, 14, packet_has_video | (key ? packet_key_frame : 0));
	for (const Rect& r : clip)
		put_rect(out, r);
	put32(out, (uint32_t)unit.size());
	out->append(unit);
}

void packet_picture(const Rect& r, const std::string& bytes, std::string* out)
{
	set16(out, 4, get16(*out, 4) + 1);
	put_rect(out, r);
	put32(out, (uint32_t)bytes.size());
	out->append(bytes);
}

void packet_finish(const Shot& f, double now, std::string* out)
{
	double ms = now - f.arrived;
	set16(out, 6, ms > 65535 ? 65535 : ms < 0 ? 0 : (uint32_t)ms);
}
