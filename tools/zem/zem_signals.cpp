// Signals of the zem command; see zem_signals.h.
#include "zem_signals.h"

#include <zem_atomic_file.h>
#include <zem_codec.h>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace zem
{

namespace
{

std::atomic<bool> g_cancel{false};
std::atomic<int> g_signal{0};
std::atomic<bool> g_settled{false};
std::atomic<bool> g_lateSignal{false};  // arrived once the outcome was settled

std::mutex g_lastLock;
std::set<std::string> g_last;  // removed when a second signal ends the process

// The plugin's "end every running gunzip child and remove its scratch files" entry, looked
// up in the loaded plugin when a signal arrives (the plugin is loaded privately, so only
// its own handle finds it).
void InterruptLegacyDecodes()
{
    std::string plugin;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libMZEMDatabase")) {
                *static_cast<std::string *>(data) = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &plugin);
    if (plugin.empty())
        return;
    void *handle = dlopen(plugin.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return;
    if (void *entry = dlsym(handle, "zem_legacy_interrupt"))
        reinterpret_cast<int (*)(void)>(entry)();
    dlclose(handle);
}

void CleanUp()
{
    zemwriter::CancelWrites();
    zemwriter::RemoveTemporaryFiles();
    InterruptLegacyDecodes();
    zem_legacy_interrupt();  // the codec linked here (check --decode)
    // Files whose temporary was registered after the first sweep, while a decode ended.
    zemwriter::RemoveTemporaryFiles();
}

void Watch(sigset_t set)
{
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (g_settled.load())
        g_lateSignal.store(true);
    g_signal.store(sig);
    g_cancel.store(true);
    CleanUp();
    // The command unwinds and exits; a second signal does not wait for it. Until then the
    // sweep of gunzip children is repeated: a worker thread that was about to start one
    // when the signal came must not wait for it.
    const timespec pause = {0, 50 * 1000 * 1000};
    while ((sig = sigtimedwait(&set, nullptr, &pause)) < 0)
        InterruptLegacyDecodes();
    CleanUp();
    {
        std::lock_guard<std::mutex> guard(g_lastLock);
        for (const std::string &path : g_last)
            unlink(path.c_str());
    }
    _exit(128 + sig);
}

const char *SignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

}  // namespace

void InstallSignalHandlers()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A file-size limit makes a write fail with "File too large" for the file concerned
    // instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    std::thread(Watch, set).detach();
}

void RemoveIfEndedAtOnce(const std::string &path)
{
    std::lock_guard<std::mutex> guard(g_lastLock);
    g_last.insert(path);
}

void ForgetRemoveIfEndedAtOnce(const std::string &path)
{
    std::lock_guard<std::mutex> guard(g_lastLock);
    g_last.erase(path);
}

const std::atomic<bool> *CancelFlag() { return &g_cancel; }

void OutcomeSettled() { g_settled.store(true); }

int ExitStatusAfterSignals(int status, bool quiet)
{
    const int sig = g_signal.load();
    if (sig == 0)
        return status;
    if (g_lateSignal.load()) {
        CleanUp();
        return status;
    }
    CleanUp();
    if (!quiet)
        std::cerr << "zem: interrupted by " << SignalName(sig) << "\n";
    return 128 + sig;
}

}  // namespace zem
