// powderfit-studio: fits a parameter file interactively in the browser.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "http.hpp"
#include "studio.hpp"
#include "powderfit/modelfile.hpp"

namespace {

// Printed on stdout for --help (status 0) and on stderr for an unknown option, a second file name
// or no file at all (status 2).
const char* const kUsage =
    "usage: powderfit-studio PARFILE [--measured FILE] [--port N] [--bind ADDR]\n"
    "       powderfit-studio MODEL.toml [--port N] [--bind ADDR]\n"
    "       powderfit-studio --help | --version\n"
    "\n"
    "Serves an interactive fitting page for PARFILE on this computer and prints\n"
    "the address to open (it holds the access token after the #).\n"
    "  --measured FILE  the measured spectrum from FILE (any format the importer\n"
    "                   reads), resampled to the field axis of PARFILE.\n"
    "  --port N         listen on port N (default: a free port); a port another\n"
    "                   program listens on is refused.\n"
    "  --bind ADDR      listen on ADDR instead of 127.0.0.1; an address that is\n"
    "                   not a loopback one (0.0.0.0: all of them) lets other\n"
    "                   computers reach the studio, and a warning names how.\n"
    "Save writes PARFILE and its results file (PARFILE's name with .json).\n"
    "A model file (MODEL.toml) is shown with every spectrum and fitted as its\n"
    "[vary] and [tie] say; the page writes no file.\n";

// Set only while run() serves, so a signal that arrives before or after that does nothing.
studio::HttpServer* gServer = nullptr;

// Installed for SIGINT and SIGTERM; stop() is the one call http.hpp allows from a signal handler,
// so run() returns and main unwinds the server and studio normally.
extern "C" void onSignal(int) {
    if (gServer) gServer->stop();
}

// Every error goes to stderr with the program's prefix and exits with 2, the same status as a
// usage error.
int fail(const std::string& message) {
    std::cerr << "powderfit-studio: " << message << "\n";
    return 2;
}

bool isLoopback(const std::string& host) {
    return host.rfind("127.", 0) == 0 || host.rfind("[::1]", 0) == 0 || host.rfind("localhost", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help and --version count only as the first argument; anywhere else they fall into the "--"
    // branch below and give a usage error.
    if (!args.empty() && args[0] == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << "powderfit-studio " << POWDERFIT_VERSION << "\n";
        return 0;
    }
    studio::Config cfg;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // These options take the next argument whatever it is: "--port --bind" makes "--bind" the
        // port, which then fails the number check.
        if (a == "--measured" || a == "--port" || a == "--bind") {
            if (!hasValue) return fail(a + " needs a value");
            const std::string v = args[++i];
            if (a == "--measured") {
                cfg.measured = std::filesystem::absolute(v).string();
            } else if (a == "--bind") {
                cfg.bind = v == "localhost" ? "127.0.0.1" : v;  // the address the printed URL names
            } else {
                // The end check refuses "80x" (end stops at 'x'); the empty check is needed
                // because strtol on "" leaves end on the terminating '\0' and would pass 0.
                char* end = nullptr;
                const long p = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || *end != '\0' || p < 0 || p > 65535) return fail("--port needs a number from 0 to 65535");
                cfg.port = static_cast<int>(p);
            }
        } else if (a.rfind("--", 0) == 0 || !cfg.parfile.empty()) {
            std::cerr << kUsage;
            return 2;
        } else {
            cfg.parfile = a;
        }
    }
    if (cfg.parfile.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // A model file also becomes cfg.modelFile, since it names its own measured files and
    // --measured has no place there.
    if (powderfit::isModelFile(cfg.parfile)) {
        if (!cfg.measured.empty()) return fail("--measured goes with a parameter file: a model file names its measured files");
        cfg.modelFile = cfg.parfile;
    }
    try {
        studio::Studio st(cfg);
        // Only the body cap comes from the configuration; every other limit keeps its HttpLimits
        // default.
        studio::HttpLimits limits;
        limits.maxBody = cfg.maxBody;
        // Constructed before st.hosts() and st.url() are read, because binding is what tells the
        // studio its port (port 0 becomes the one the system picked).
        studio::HttpServer server(st, cfg.bind, cfg.port, limits);
        std::string others;
        for (const std::string& h : st.hosts())
            if (!isLoopback(h)) others += (others.empty() ? "" : ", ") + ("http://" + h + "/");
        if (!others.empty())
            std::cerr << "powderfit-studio: warning: listening on " << cfg.bind << ": other computers that reach "
                      << others << " can use the studio with the token\n";
        // std::endl flushes, so the address shows at once even when stdout is a pipe.
        std::cout << "powderfit-studio: open " << st.url() << "\n"
                  << "(stop with Ctrl-C)" << std::endl;
        gServer = &server;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        server.run();
        // Cleared before the try block destroys the server, so a later signal finds no pointer to
        // a destroyed object.
        gServer = nullptr;
    } catch (const std::exception& e) {
        // Any failure to start, such as "port N is taken" from the server, ends with status 2.
        return fail(e.what());
    }
    return 0;
}
