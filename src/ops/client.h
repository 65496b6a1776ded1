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
// The exact 25-line client configuration text.
std::string clientConfigText(const Config& c, int64_t id, const std::string& name,
                             const std::string& ip, const ClientKeys& k);
void createClientConfig(const Config& c, int64_t id, const std::string& name,
                        const std::string& ip, const ClientKeys& k);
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
