// Temporary weak placeholders so the tree links while units are written; every real
// definition overrides its placeholder. Removed once all units exist.
#include <cstdio>
#include <cstdlib>

#include "awg.h"
#include "client.h"
#include "config.h"
#include "deps.h"
#include "hostnet.h"
#include "osdetect.h"
#include "paths.h"
#include "registry.h"
#include "server.h"
#include "stats.h"
#include "util.h"
#include "web.h"
#include "webops.h"

// A weak definition gives way to an ordinary one of the same symbol without a duplicate definition
// error, and serves only when there is no other. Symbols match by name and parameter types, so a
// placeholder has to change along with its declaration. A strong definition inside a static
// library is usually not pulled in once a weak one has met the need; such units are linked as
// object files. The macro comes after the includes so that its one-letter name cannot touch the
// headers.
#define W __attribute__((weak))
// Reports the function and ends the program with status 1. std::exit does not return, so the
// placeholders with a result need no return statement. The message goes straight to fprintf
// because warn and die are placeholders themselves. The do-while makes the macro one statement
// that takes the semicolon after it.
#define NB(name)                                             \
  do {                                                       \
    std::fprintf(stderr, "ERROR: %s is not built yet\n", name); \
    std::exit(1);                                            \
  } while (0)

// The pattern for the lines below: parameters stay unnamed, as no body uses them, and the name is
// passed by hand, so it has to be kept equal to the function's. A call that lands here prints
// "ERROR: format is not built yet".
W std::string format(const char*, ...) { NB("format"); }
W std::string quote(const std::string&) { NB("quote"); }
// Even a plain message ends the program while this placeholder is the one linked.
W void info(const char*, ...) { NB("info"); }
W void warn(const char*, ...) { NB("warn"); }
// The caller's own message is dropped: the output names die, not the reason it was called.
W void die(const char*, ...) { NB("die"); }
// No answer is assumed: the program ends before either branch of the caller can run.
W bool confirm(const std::string&) { NB("confirm"); }
W std::string promptDefault(const std::string&, const std::string&) { NB("promptDefault"); }
W int64_t atoiOrDie(const std::string&) { NB("atoiOrDie"); }
W bool parseInt64(const std::string&, int64_t&) { NB("parseInt64"); }
W std::string lookPath(const std::string&) { NB("lookPath"); }
W void requireBinary(const std::string&) { NB("requireBinary"); }
// No process is started, and no RunError is made up that a caller could read as success or
// failure.
W RunError run(const std::string&, const std::vector<std::string>&) { NB("run"); }
W RunError runEnv(const std::vector<std::string>&, const std::string&, const std::vector<std::string>&) { NB("runEnv"); }
W void runOrDie(const std::string&, const std::vector<std::string>&) { NB("runOrDie"); }
W void runOrDie2(const std::vector<std::string>&, const std::string&, const std::vector<std::string>&) { NB("runOrDie2"); }
W RunOutput output(const std::string&, const std::vector<std::string>&) { NB("output"); }
W RunOutput outputWithInput(const std::string&, const std::string&, const std::vector<std::string>&) { NB("outputWithInput"); }
W bool silent(const std::string&, const std::vector<std::string>&) { NB("silent"); }
W std::string valueOr(const std::string&, const std::string&) { NB("valueOr"); }
W int64_t minInt(int64_t, int64_t) { NB("minInt"); }
W int64_t maxInt(int64_t, int64_t) { NB("maxInt"); }
W std::string itoa(int) { NB("itoa"); }
W std::string itoa64(int64_t) { NB("itoa64"); }
W std::string trim(const std::string&) { NB("trim"); }
W std::vector<std::string> split(const std::string&, char) { NB("split"); }
W std::vector<std::string> fields(const std::string&) { NB("fields"); }
W bool hasPrefix(const std::string&, const std::string&) { NB("hasPrefix"); }
W bool hasLineBreak(const std::string&) { NB("hasLineBreak"); }
W std::string cleanPath(const std::string&) { NB("cleanPath"); }
W std::string joinPath(const std::string&, const std::string&) { NB("joinPath"); }
W std::string dirName(const std::string&) { NB("dirName"); }
W std::string readFile(const std::string&, std::string&) { NB("readFile"); }
// Nothing is written. Returning normally instead would let the caller carry on as if the file were
// there.
W std::string writeFileInPlace(const std::string&, const std::string&, mode_t) { NB("writeFileInPlace"); }
W std::string writeFileAtomic(const std::string&, const std::string&, mode_t, const std::string&, bool) { NB("writeFileAtomic"); }
W std::string mkdirAll(const std::string&, mode_t) { NB("mkdirAll"); }
W bool fileExists(const std::string&) { NB("fileExists"); }
W std::string sysError(const std::string&, const std::string&, int) { NB("sysError"); }
// Members defined outside their class can be weak like free functions. The message gives the class
// name, not the operator.
W FileLock& FileLock::operator=(FileLock&&) noexcept { NB("FileLock"); }
// The one body here that does not end the program. A lock object may be destroyed while std::exit
// is already running, and calling exit again from there is undefined behaviour.
W FileLock::~FileLock() {}
// Ends the program before a caller could go on without the lock; lockOperations does the same.
W FileLock lockFile(const std::string&) { NB("lockFile"); }
W uint32_t randUint32() { NB("randUint32"); }

W std::string resolveScriptDir() { NB("resolveScriptDir"); }
W void initPaths() { NB("initPaths"); }

// Exits instead of returning a default Config, which the rest of the program could not tell from
// loaded settings.
W Config loadConfig() { NB("loadConfig"); }
W Config parseConfig(const std::string&) { NB("parseConfig"); }
W std::string configText(const Config&, long long) { NB("configText"); }
W void writeConfig(const Config&) { NB("writeConfig"); }
W std::string unquoteShell(const std::string&) { NB("unquoteShell"); }
W State loadState() { NB("loadState"); }
W std::string stateJSON(const State&) { NB("stateJSON"); }
W void saveState(const State&) { NB("saveState"); }

W void initStorage() { NB("initStorage"); }
W std::vector<Client> loadRegistry() { NB("loadRegistry"); }
W bool parseRegistry(const std::string&, std::vector<Client>&) { NB("parseRegistry"); }
W std::string registryJSON(const std::vector<Client>&) { NB("registryJSON"); }
// A save that quietly did nothing would lose the caller's changes, so this ends the program like
// the rest.
W void saveRegistry(const std::vector<Client>&) { NB("saveRegistry"); }
W int64_t getNextID(const std::vector<Client>&) { NB("getNextID"); }
// No null pointer is handed back, as that could be read as an answer about the list.
W Client* findClient(std::vector<Client>&, int64_t) { NB("findClient"); }
W std::string getLastIP(const std::vector<Client>&) { NB("getLastIP"); }
W int64_t nowUnix() { NB("nowUnix"); }
W FileLock lockOperations() { NB("lockOperations"); }

W OSInfo detectOS() { NB("detectOS"); }
W OSInfo parseOSRelease(const std::string&) { NB("parseOSRelease"); }
// The placeholder itself changes nothing on the host, but the exit comes at the first one reached.
// Whatever real functions did before that call stays done.
W void installDeps() { NB("installDeps"); }
W std::string unameRelease() { NB("unameRelease"); }

// Ends the program without touching the kernel setting.
W void enableIPForwarding() { NB("enableIPForwarding"); }
W bool ipForwardingEnabled() { NB("ipForwardingEnabled"); }
W std::string defaultRouteIface() { NB("defaultRouteIface"); }
W std::string defaultRouteFrom(const std::string&) { NB("defaultRouteFrom"); }
W std::string detectPublicIP(const std::vector<std::string>&) { NB("detectPublicIP"); }
W std::string fetchIPv4(const std::string&) { NB("fetchIPv4"); }

W std::string awgConfHeader(const Config&, const std::string&, const std::string&, const std::string&, const std::string&) { NB("awgConfHeader"); }
W std::string peerBlock(const std::string&, const std::string&, const std::string&, const std::string&) { NB("peerBlock"); }
W std::string networkBase(const std::string&) { NB("networkBase"); }
W std::string serverIP(const std::string&) { NB("serverIP"); }
W std::string awgConfPath(const std::string&) { NB("awgConfPath"); }
W std::string nftRulesPath(const std::string&) { NB("nftRulesPath"); }
W std::string nftRulesText(const std::string&, const std::string&, int64_t) { NB("nftRulesText"); }
W void writeNftRules(const std::string&, const std::string&, const std::string&) { NB("writeNftRules"); }
W void confAppendPeer(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) { NB("confAppendPeer"); }
W std::string confText(const Config&, const std::string&, const std::string&, const std::vector<Client>&) { NB("confText"); }
// When a command reaches this after real steps, its earlier writes are not rolled back.
W void confRebuild(const Config&, const std::vector<Client>&) { NB("confRebuild"); }
W void requireSingleLine(const std::string&, const std::string&) { NB("requireSingleLine"); }
W void requireIfaceName(const std::string&, const std::string&) { NB("requireIfaceName"); }
W void requireConfigValues(const Config&) { NB("requireConfigValues"); }
W void serviceEnable(const OSInfo&, const std::string&) { NB("serviceEnable"); }
W void serviceStart(const OSInfo&, const std::string&) { NB("serviceStart"); }
W void serviceStop(const OSInfo&, const std::string&) { NB("serviceStop"); }
W void serviceRestart(const OSInfo&, const std::string&) { NB("serviceRestart"); }
W void serviceStatus(const OSInfo&, const std::string&) { NB("serviceStatus"); }
// Neither up nor down is reported, so no caller picks a path on a made-up state.
W bool awgIfaceUp(const std::string&) { NB("awgIfaceUp"); }
W void awgPeerAdd(const std::string&, const std::string&, const std::string&, const std::string&) { NB("awgPeerAdd"); }
W void awgPeerRemove(const std::string&, const std::string&) { NB("awgPeerRemove"); }

W std::string sanitize(const std::string&) { NB("sanitize"); }
// No empty keys are returned that could end up in a client's configuration.
W ClientKeys generateClientKeys() { NB("generateClientKeys"); }
W std::string clientConfigText(const Config&, int64_t, const std::string&, const std::string&, const ClientKeys&) { NB("clientConfigText"); }
W void createClientConfig(const Config&, int64_t, const std::string&, const std::string&, const ClientKeys&) { NB("createClientConfig"); }
W std::string getFirstClientIP(const std::string&) { NB("getFirstClientIP"); }
W std::string incrementIP(const std::string&, const std::string&) { NB("incrementIP"); }
W void createClient(const Config&, const std::vector<std::string>&) { NB("createClient"); }
W void listClients() { NB("listClients"); }
W int64_t parseID(const std::vector<std::string>&) { NB("parseID"); }
W void disableClient(const Config&, const std::vector<std::string>&) { NB("disableClient"); }
W void enableClient(const Config&, const std::vector<std::string>&) { NB("enableClient"); }
W Client setClientComment(int64_t, const std::string&) { NB("setClientComment"); }
W void deleteClient(const Config&, const std::vector<std::string>&) { NB("deleteClient"); }

// Each overload is a symbol of its own and needs its own placeholder. Both print the same name, so
// the message does not tell which one was called.
W bool PeerStat::Online(int64_t) const { NB("Online"); }
W bool PeerStat::Online() const { NB("Online"); }
W std::map<std::string, PeerStat> peerStats(const std::string&) { NB("peerStats"); }
W std::map<std::string, PeerStat> parseDump(const std::string&) { NB("parseDump"); }
// A made-up 0 would pass for a real total and could be stored as one.
W int64_t accumulate(int64_t, int64_t, int64_t) { NB("accumulate"); }
W bool parseStats(const std::string&, StatsStore&) { NB("parseStats"); }
W std::string statsJSON(const StatsStore&) { NB("statsJSON"); }
W StatsStore loadStatsLocked() { NB("loadStatsLocked"); }
W void saveStatsLocked(const StatsStore&) { NB("saveStatsLocked"); }
W std::map<std::string, StatRecord> sampleStats(const std::map<std::string, PeerStat>&) { NB("sampleStats"); }
W StatRecord resetStats(const std::string&, int64_t, int64_t) { NB("resetStats"); }
W void deleteStats(const std::string&) { NB("deleteStats"); }

// A fixed number would look like a valid draw and go unnoticed, so none is returned.
W int64_t randRange(int64_t, int64_t, const RandSource&) { NB("randRange"); }
W int64_t randMagic(const RandSource&) { NB("randMagic"); }
W void drawJunk(int64_t, Obfuscation&, const RandSource&) { NB("drawJunk"); }
W void drawMagic(Obfuscation&, const RandSource&) { NB("drawMagic"); }
W void initServer() { NB("initServer"); }
W Config initServerWeb(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) { NB("initServerWeb"); }

W void serverStatus(const Config&, const OSInfo&) { NB("serverStatus"); }
W void showConfig() { NB("showConfig"); }
W void printFilteredConfig(const std::string&) { NB("printFilteredConfig"); }
W std::string hidePrivateKey(const std::string&) { NB("hidePrivateKey"); }
W void syncConfig(const Config&, const OSInfo&) { NB("syncConfig"); }
W void syncConfigWeb(const Config&, const OSInfo&, bool) { NB("syncConfigWeb"); }

// std::exit ends the whole process with all its threads, so a placeholder reached from any one of
// them stops everything.
W void runWeb(const std::vector<std::string>&) { NB("runWeb"); }
W std::string injectUIMode(const std::string&, const std::string&) { NB("injectUIMode"); }
