/*
 * Wires the program's services into a RunEnvironment and builds the controller that runs on it.
 * programRunEnvironment() stores plain pointers to the results and the app's stores, so these must
 * outlive the environment; refreshRunEnvironment() updates the parts that may change between runs.
 * makeRunController() installs a factory that takes the inputs from the controller and hands them
 * to a new TWorkThread.
 */
#include "front/FrontStart.h"

#include "app/DebugTrace.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "archives/ArchiveWorkflow.h"
#include "exclusions/Exclusions.h"
#include "front/ProductWorkers.h"

#include <algorithm>

namespace qrvl {

RunEnvironment programRunEnvironment(const AppContext* app, RunResults& results, Workers workers)
{
    RunEnvironment env;
    if (app) {
        env.programFolder = app->programFolder;
        env.dataFolder = app->dataFolder;
        env.hashStore = app->HashStore.get();
        env.fingerprints = app->Fingerprints.get();
    }
    env.results = &results;
    env.workers = std::move(workers);
    env.isTextureExcluded = [](const std::string& f) { return IsTextureExcluded(f); };
    env.isMeshExcluded = [](const std::string& f) { return IsMeshExcluded(f); };
    // The folder is captured by value, so the check still works after env is moved into a
    // controller; ProgramExclusions() is asked afresh at each check.
    env.checkMasks = [dataFolder = env.dataFolder](const RunChoices& c) {
        return checkUserMasks(ProgramExclusions(), c, dataFolder);
    };
    return env;
}

RunEnvironment programRunEnvironment(const AppContext* app, RunResults& results)
{
    return programRunEnvironment(app, results, productWorkers());
}

void refreshRunEnvironment(RunEnvironment& env, CustomIniFile* settings)
{
    if (settings) {
        env.keptOriginalsCap = readKeptOriginalsCap(*settings);
        env.meshToolTimeLimitMs = readMeshToolTimeLimit(*settings);
    }
    // Assigned in both cases, so a trace from an earlier run goes away once debug mode is off.
    env.trace = debugMode() ? TraceFn([](std::string_view line) { traceLine(line); }) : TraceFn();
}

namespace {

ArchiveWorkflowInputs archiveWorkflowInputs(RunController& controller)
{
    ArchiveWorkflowInputs in;
    const RunChoices& choices = controller.choices();
    in.run = controller.context();
    in.archives = controller.archiveRun().archives();
    // By the content option: the DDS or the NIF box; a box showing no entry reads as 0, and
    // a pool without threads never drains.
    const int threads = std::max(1, choices.contentOption == 1 ? choices.ddsThreads : choices.nifThreads);
    // The queue factory holds its own copies and needs no controller later; ended below keeps a
    // reference, so the controller must outlive it.
    in.makeQueue = [run = in.run, workers = controller.environment().workers,
                       gateSlots = controller.environment().gateSlots, threads]() -> std::unique_ptr<JobQueue> {
        return std::make_unique<TThreadFileLog>(threads, run, workers, gateSlots);
    };
    in.ended = [&controller] { controller.postArchiveWorkflowEnded(); };
    return in;
}

} // namespace

void installArchiveWorkflow(RunController& controller)
{
    controller.setArchiveWorkflow([](RunController& c, ArchiveRun& shared) -> std::unique_ptr<RunThread> {
        // The inputs are gathered while the capture is built, before the thread's work begins;
        // shared is only referenced and must outlive that work.
        return std::make_unique<TWorkThread>(
            [&shared, inputs = archiveWorkflowInputs(c)] { RunArchiveWorkflow(shared, inputs); });
    });
}

std::unique_ptr<RunController> makeRunController(RunHost& host, RunEnvironment env)
{
    auto controller = std::make_unique<RunController>(host, std::move(env));
    installArchiveWorkflow(*controller);
    return controller;
}

} // namespace qrvl
