// CImpApp: the program object. Runs the start-up, holds its results, the
// status poller, the single-instance claim and the module clipboard, and
// creates the main frame with its document.
#pragma once
#include <QLocalServer>
#include <memory>
#include <string>
#include <vector>

#include "channel_dialog_model.h"
#include "module_list.h"
#include "server_link.h"
#include "startup.h"
#include "status_poller.h"

namespace podconf {

class CMainFrame;

class CImpApp {
 public:
  explicit CImpApp(std::unique_ptr<ServerLink> link);
  ~CImpApp();

  enum Result { started, failed, quiet };
  // Start-up through the main window. On `failed` the message has been
  // shown (unless `show_failure` is false) and is kept in failure_message().
  Result InitInstance(const std::string& program, const std::vector<std::string>& args, bool show_failure = true);

  ServerLink& link() { return *link_; }
  const StartupResult& startup() const { return startup_; }
  CStatusUpdateObj* poller() { return poller_.get(); }
  ModuleClipboard& clipboard() { return clipboard_; }
  ChannelClipboard& channelClipboard() { return channel_clipboard_; }
  CMainFrame* frame() { return frame_.get(); }
  const Message& failure_message() const { return failure_; }

 private:
  bool ClaimInstance(const std::string& name);
  std::unique_ptr<ServerLink> link_;
  StartupResult startup_;
  std::unique_ptr<CStatusUpdateObj> poller_;
  std::unique_ptr<QLocalServer> instance_;
  int instance_lock_ = -1;  // held while this copy runs
  ModuleClipboard clipboard_;
  ChannelClipboard channel_clipboard_;  // the channel dialogs' Copy and Paste
  std::unique_ptr<CMainFrame> frame_;
  Message failure_;
};

// The local socket path of an instance, in the user's runtime folder: the
// instance name made safe, with the server instance and the user (its
// lock file is the same path with ".lock").
QString instance_socket_name(const std::string& instance_name);

}  // namespace podconf
