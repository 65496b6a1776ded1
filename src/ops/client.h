// Client provisioning (create) and the client state commands (list, disable, enable,
// comment, delete).
#pragma once

#include <string>
#include <vector>

#include "host/osdetect.h"
#include "state/config.h"
#include "state/registry.h"

// Each character outside [a-zA-Z0-9._-] becomes one "_": a multi-byte UTF-8 character
// counts as one, and so does each byte that is not part of a well-formed sequence.
std::string sanitize(const std::string& name);
struct ClientKeys {
  std::string Priv, Pub, Psk;
};
ClientKeys generateClientKeys();
// host:port for an Endpoint line; an IPv6 address is put in brackets.
std::string endpointText(const std::string& host, const std::string& port);
// The exact client configuration text of cl (its keys, address and settings): 25 lines for a
// client without settings.
std::string clientConfigText(const Config& c, const Client& cl);
// A client record with these keys and no settings, status or time.
Client clientWithKeys(int64_t id, const std::string& name, const std::string& ip,
                      const ClientKeys& k);
// The same for a client without settings.
std::string clientConfigText(const Config& c, int64_t id, const std::string& name,
                             const std::string& ip, const ClientKeys& k);
// Writes the configuration file and QR image of a new client; dies leaving neither behind.
void createClientConfig(const Config& c, const Client& cl);
void createClientConfig(const Config& c, int64_t id, const std::string& name,
                        const std::string& ip, const ClientKeys& k);
// Dies naming the field unless every value of c and cl that reaches cl's file is one line.
void requireClientFileValues(const Config& c, const Client& cl);
// The configuration file of cl, then its QR image, each replaced whole; the failure as the
// fatal error would word it, or "". Dies on nothing: it runs beside others on worker threads.
std::string rewriteClient(const Config& cfg, const Client& cl);
// Rewrites every registry client's configuration file and QR image for the server
// configuration cfg, each replaced whole (keys and addresses as registered). Returns how
// many clients were rewritten. Requires: the operation lock held.
int rewriteClientFiles(const Config& cfg);
// createClient, disableClient, enableClient, setClientComment, deleteClient and renameClient
// run with the operation lock held (operation.h): each loads the registry, changes it and saves it.
void createClient(const Config& c, const std::vector<std::string>& args);

// The list table: ID, NAME and IP padded to their widest cell plus two, STATUS unpadded; with
// network6 (the tunnel's IPv6 network) an IP6 column, padded alike, before STATUS.
std::string clientTableText(const std::vector<ClientRow>& rows, const std::string& network6 = "");
// Prints the table, or the line "No clients registered" for an empty registry.
void listClients();
void disableClient(const Config& c, const std::vector<std::string>& args);
void enableClient(const Config& c, const std::vector<std::string>& args);
Client setClientComment(int64_t id, const std::string& comment);
void deleteClient(const Config& c, const std::vector<std::string>& args);
// `rename <id> <name>`: the name sanitised as for create and unique; the client's files and
// its peer comment follow. Returns the renamed client.
Client renameClient(const Config& c, const std::vector<std::string>& args);
