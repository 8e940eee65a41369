#include "front/FrontStart.h"

#include "app/DebugTrace.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "archives/ArchiveWorkflow.h"
#include "exclusions/Exclusions.h"
#include "front/ProductWorkers.h"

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
    env.trace = debugMode() ? TraceFn([](std::string_view line) { traceLine(line); }) : TraceFn();
}

std::unique_ptr<RunController> makeRunController(RunHost& host, RunEnvironment env)
{
    auto controller = std::make_unique<RunController>(host, std::move(env));
    installArchiveWorkflow(*controller);
    return controller;
}

} // namespace qrvl
