// One request of each input action, all valid under a live lease: the unit
// and the X11 tests check that every one of them needs the lease.
#pragma once

inline const char* const input_actions[] = {
	R"({"action":"mouse-move","x":0.5,"y":0.5})",
	R"({"action":"mouse-down","x":0.5,"y":0.5,"button":0})",
	R"({"action":"mouse-up","x":0.5,"y":0.5,"button":0})",
	R"({"action":"wheel","x":0.5,"y":0.5,"deltaX":0,"deltaY":100})",
	R"({"action":"key","code":"KeyA","down":true})",
	R"({"action":"shortcut","name":"escape"})",
	R"({"action":"text","text":"a"})",
};
