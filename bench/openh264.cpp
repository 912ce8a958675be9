// openh264 for encoder_bench; see openh264.hpp.
#include "openh264.hpp"

#include <wels/codec_api.h>

struct WelsDecoder {
	ISVCDecoder* d;
};

struct WelsEncoder {
	ISVCEncoder* e;
	int w, h;
};

WelsDecoder* wels_decoder()
{
	WelsDecoder* d = new WelsDecoder;
	WelsCreateDecoder(&d->d);
	SDecodingParam p = {};
	p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
	d->d->Initialize(&p);
	return d;
}

void wels_decoder_free(WelsDecoder* d)
{
	d->d->Uninitialize();
	WelsDestroyDecoder(d->d);
	delete d;
}

const uint8_t* wels_decode(WelsDecoder* d, const std::string& unit, int* stride)
{
	uint8_t* planes[3] = {};
	SBufferInfo info = {};
	d->d->DecodeFrameNoDelay((unsigned char*)unit.data(), (int)unit.size(), planes, &info);
	*stride = info.UsrData.sSystemBuffer.iStride[0];
	return info.iBufferStatus == 1 ? planes[0] : nullptr;
}

WelsEncoder* wels_encoder(int w, int h, int fps, int kbps)
{
	WelsEncoder* e = new WelsEncoder{nullptr, w, h};
	WelsCreateSVCEncoder(&e->e);
	SEncParamExt p;
	e->e->GetDefaultParams(&p);
	p.iUsageType = SCREEN_CONTENT_REAL_TIME;
	p.fMaxFrameRate = (float)fps;
	p.iPicWidth = w;
	p.iPicHeight = h;
	p.iTargetBitrate = kbps * 1000;
	p.iRCMode = RC_BITRATE_MODE;
	p.iMultipleThreadIdc = 2;
	p.iComplexityMode = LOW_COMPLEXITY;
	p.uiIntraPeriod = 0;
	p.bEnableFrameSkip = false;
	p.iSpatialLayerNum = 1;
	SSpatialLayerConfig& l = p.sSpatialLayers[0];
	l.iVideoWidth = w;
	l.iVideoHeight = h;
	l.fFrameRate = (float)fps;
	l.iSpatialBitrate = l.iMaxSpatialBitrate = kbps * 1000;
	l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
	l.sSliceArgument.uiSliceNum = 2;
	e->e->InitializeExt(&p);
	return e;
}

void wels_encoder_free(WelsEncoder* e)
{
	e->e->Uninitialize();
	WelsDestroySVCEncoder(e->e);
	delete e;
}

void wels_encode(WelsEncoder* e, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ms, std::string* unit)
{
	SSourcePicture pic = {};
	pic.iColorFormat = videoFormatI420;
	pic.iPicWidth = e->w;
	pic.iPicHeight = e->h;
	pic.iStride[0] = e->w;
	pic.iStride[1] = pic.iStride[2] = e->w / 2;
	pic.pData[0] = (unsigned char*)y;
	pic.pData[1] = (unsigned char*)u;
	pic.pData[2] = (unsigned char*)v;
	pic.uiTimeStamp = ms;
	SFrameBSInfo info = {};
	e->e->EncodeFrame(&pic, &info);
	unit->clear();
	for (int k = 0; k < info.iLayerNum; k++) {
		int size = 0;
		for (int n = 0; n < info.sLayerInfo[k].iNalCount; n++)
			size += info.sLayerInfo[k].pNalLengthInByte[n];
		unit->append((const char*)info.sLayerInfo[k].pBsBuf, (size_t)size);
	}
}
