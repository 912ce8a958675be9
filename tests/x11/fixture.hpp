// The fixture that the frame, pointer, mode and damage tests share: a server
// of the test's own, a connection of the test's to it and a console.
#pragma once
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "x11/harness.hpp"

class OnServer : public testing::Test {
protected:
	// console goes first, then the test's connection, then the server.
	void TearDown() override
	{
		con.reset();
		if (d)
			XCloseDisplay(d);
		d = nullptr;
		x.reset();
	}
	// Starts console on the server and reads its ready event.  capture, when
	// given, is its RIVO_CAPTURE ("xgetimage", "full"), monitor its
	// RIVO_MONITOR_ID.
	void launch(const char* capture = nullptr, const std::string& monitor = "")
	{
		Launch r;
		r.display = x->name();
		if (capture)
			r.env.push_back({"RIVO_CAPTURE", capture});
		if (!monitor.empty())
			r.env.push_back({"RIVO_MONITOR_ID", monitor});
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "") << "console did not start";
	}
	// xgetimage: console told to leave MIT-SHM alone.
	void launch(bool xgetimage, const std::string& monitor = "")
	{
		launch(xgetimage ? "xgetimage" : nullptr, monitor);
	}

	std::unique_ptr<Xvfb> x;
	Display* d = nullptr;
	std::unique_ptr<Console> con;
};
