// openh264's encoder and decoder for encoder_bench, in a file of their own:
// their headers and x264's declare the same names.
#pragma once
#include <cstdint>
#include <string>

struct WelsDecoder;
struct WelsEncoder;

WelsDecoder* wels_decoder();
void wels_decoder_free(WelsDecoder* d);
// Decodes one access unit: the picture's luma plane and its stride, or null
// when no picture came out.
const uint8_t* wels_decode(WelsDecoder* d, const std::string& unit, int* stride);

// Screen content in real time at kbps, two slices and threads.
WelsEncoder* wels_encoder(int w, int h, int fps, int kbps);
void wels_encoder_free(WelsEncoder* e);
// One I420 frame (planes of w and w / 2 columns) into unit.
void wels_encode(WelsEncoder* e, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ms, std::string* unit);
