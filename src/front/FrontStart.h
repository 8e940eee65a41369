#pragma once

// What the window and qrvl-cli both build a run engine from, so that the two front ends
// cannot drift apart: the run environment over an opened AppContext, its refresh before
// each run, and a controller whose BSA runs run the archive workflow.

#include <memory>

#include "run/RunController.h"

namespace qrvl {

class AppContext;
class CustomIniFile;

// The program's run environment: the folders and hash store of app (none when app is
// null, as in window tests without start-up), the rows, the workers (the product's unless
// a caller hands its own), the exclusion tests and the user lists' check of
// ProgramExclusions().
RunEnvironment programRunEnvironment(const AppContext* app, RunResults& results, Workers workers);
RunEnvironment programRunEnvironment(const AppContext* app, RunResults& results);

// Before each run: the caps read again from settings (the user may edit settings.ini
// between runs) and the debug trace when debug mode is on by then.
void refreshRunEnvironment(RunEnvironment& env, CustomIniFile* settings);

// A run controller whose BSA runs run the archive workflow on a thread of their own.
std::unique_ptr<RunController> makeRunController(RunHost& host, RunEnvironment env);
// Makes BSA runs of this controller run the archive workflow on a TWorkThread, with its
// inputs taken on the controller's thread as each run starts.
void installArchiveWorkflow(RunController& controller);

} // namespace qrvl
