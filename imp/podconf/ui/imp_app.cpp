/*
 * Builds the per-user socket path that lets only one copy run per instance name, claims that name
 * with a file lock plus a local server, and runs start-up through to the main frame. InitInstance
 * hands ClaimInstance to run_startup, which decides when the claim is made. Once start-up
 * succeeds, the status poller is started, and then the frame is created, its document loaded, the
 * workspace restored and the help keys installed. A later copy that loses the lock connects to the
 * socket, which makes this copy raise its frame. The destructor tears things down in a fixed
 * order: frame, poller, server link, local server, lock.
 */
#include "imp_app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include "dm/paths.h"
#include "help.h"
#include "main_frame.h"
#include "qt_prompter.h"
#include "workspace.h"

namespace podconf {

namespace {

// A folder of this user's only: the session's runtime folder
// (XDG_RUNTIME_DIR, /run/user/<uid>), else the installation's run folder.
QString runtime_folder() {
  // A folder counts only if it exists, is a directory and belongs to the real user id, so a folder
  // of another user named in the environment is passed over.
  auto ours = [](const QString& folder) {
    struct stat st {};
    return !folder.isEmpty() && ::stat(folder.toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid();
  };
  QString xdg = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (ours(xdg)) return xdg;
  QString user = QString("/run/user/%1").arg(getuid());
  if (ours(user)) return user;
  // When neither session folder qualifies, the installation's run folder is used, and the current
  // directory when that folder is unknown.
  const char* run = dm_GetFolder("KSP_RUN");
  return run ? QString::fromLocal8Bit(run) : QString(".");
}

}  // namespace

QString instance_socket_name(const std::string& instance_name) {
  QString safe;
  // Every character that is not a letter or digit becomes '_', so "pod 3/a" gives "pod_3_a" and
  // cannot add parts to the path.
  for (QChar c : QString::fromStdString(instance_name)) safe += c.isLetterOrNumber() ? c : QChar('_');
  const char* instance = getenv("KSP_INSTANCE");
  // An unset KSP_INSTANCE counts as "0"; user 1000 and name "x" give "<folder>/imp_cf.0.1000.x".
  return runtime_folder() + QString("/imp_cf.%1.%2.%3").arg(instance ? instance : "0").arg(getuid()).arg(safe);
}

CImpApp::CImpApp(std::unique_ptr<ServerLink> link) : link_(std::move(link)) {}

// The frame goes first, so nothing it shows uses the poller or the link after they stop. The
// server is closed only when start-up got far enough to name one.
CImpApp::~CImpApp() {
  frame_.reset();
  poller_.reset();  // stops its thread
  if (link_ && !startup_.server.empty()) link_->close(startup_.server);
  instance_.reset();
  // Closing the descriptor releases the flock, so the next copy can claim the name.
  if (instance_lock_ >= 0) close(instance_lock_);
}

bool CImpApp::ClaimInstance(const std::string& name) {
  QString socket_name = instance_socket_name(name);
  // The lock decides who is first, atomically; the socket carries the
  // request to come forward.
  QDir().mkpath(QFileInfo(socket_name).path());
  QByteArray lock_path = (socket_name + ".lock").toLocal8Bit();
  // If open fails, instance_lock_ stays negative and the claim goes on to the socket without
  // holding a lock.
  instance_lock_ = open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (instance_lock_ >= 0 && flock(instance_lock_, LOCK_EX | LOCK_NB) != 0) {
    close(instance_lock_);
    instance_lock_ = -1;
    // Another copy for this device and server: ask it to come forward (it
    // may still be starting).
    for (int attempt = 0; attempt < 20; ++attempt) {
      QLocalSocket other;
      other.connectToServer(socket_name);
      if (other.waitForConnected(250)) {
        other.write("show\n");
        other.waitForBytesWritten(1000);
        break;
      }
      QThread::msleep(100);
    }
    return false;
  }
  // Holding the lock means any socket file left at this path belongs to a copy that has ended, and
  // removing it lets listen succeed.
  QLocalServer::removeServer(socket_name);
  instance_ = std::make_unique<QLocalServer>();
  instance_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!instance_->listen(socket_name)) return false;
  QObject::connect(instance_.get(), &QLocalServer::newConnection, instance_.get(), [this] {
    // What the other copy writes is never read; any connection raises the frame, and each socket
    // deletes itself when the other side disconnects.
    while (QLocalSocket* s = instance_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      if (frame_) {
        if (frame_->isMinimized()) frame_->showNormal();
        frame_->raise();
        frame_->activateWindow();
      }
    }
  });
  return true;
}

CImpApp::Result CImpApp::InitInstance(const std::string& program, const std::vector<std::string>& args,
                                      bool show_failure) {
  StartupFailure f;
  StartupOutcome outcome =
      run_startup(*link_, program, args, [this](const std::string& name) { return ClaimInstance(name); }, &startup_, &f);
  if (outcome == StartupOutcome::ok) {
    poller_ = std::make_unique<CStatusUpdateObj>(*link_, startup_.server, startup_.device_identifier);
    if (!poller_->Start()) {
      // A poller that will not start turns success into failure code 6, which is reported like any
      // other start-up failure.
      f.code = 6;
      outcome = StartupOutcome::failed;
    }
  }
  if (outcome == StartupOutcome::quiet) return quiet;
  if (outcome == StartupOutcome::failed) {
    failure_ = startup_message(f);
    if (show_failure) show_message(nullptr, failure_);
    return failed;
  }
  frame_ = std::make_unique<CMainFrame>(*this);
  // CreateDocument has already shown its own message here; failure_ is not set on this path.
  if (!frame_->CreateDocument()) return failed;
  frame_->resize(1100, 640);
  open_workspace(frame_.get());
  frame_->SyncViewActions();
  install_help_keys(qApp);
  customize_window(frame_.get());
  return started;
}

}  // namespace podconf
