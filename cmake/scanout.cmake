# libscanout.so: the DRM conversion library (in progress).
