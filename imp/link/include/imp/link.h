// The IMP command exchange: open and close a path to the configured S-Net
// interface, send commands to one IMP or to all present, read reply blocks
// with a time-out, and read a module's status.
//
// Failures return -1 with the code below in errno. The thread's last error
// (dm/lasterror.h) carries the interface's own reason when it gave one
// during the operation (the USB interface's 43, 44, 50..99: S63 asks for the
// module to be programmed again), and otherwise the same code as errno.
#pragma once
#include <atomic>
#include <cstdint>

#include "imp/transport.h"

enum : int {
  IMP_ERR_NOT_SENT = 6001,       // Imp_Tx status not 0
  IMP_ERR_READ_STATUS = 3000,    // + positive transport status: reply not read
  IMP_ERR_READ_NEGATIVE = 4000,  // - negative transport status: reply not read
  IMP_ERR_TEST = 5000,           // - negative test result: testing failed
};

// USB interface reply errors, left as the last error by the USB transport.
enum : int {
  IMP_USB_SILENCE = 43,      // no complete reply within 1000 ms of silence
  IMP_USB_EXTRA_LINES = 44,  // more lines than expected
  IMP_USB_NOTHING = 51,      // "S51": nothing to return
  IMP_USB_REPROGRAM = 63,    // "S63": the module wants programming again
};

// Broadcast address and the "no reply block" flag of imp_send_to_present.
constexpr int IMP_BROADCAST = 0;
constexpr uint16_t IMP_NO_BLOCK = 0xFFFF;

// Number of IMPs expected on the next path: addresses 1..n are marked
// present for Imp_Init.
void imp_set_imp_count(int count);

// Binds the transport for the type and connects (card: tries the card I/O
// addresses). Returns the path (>= 0), which also becomes the process's
// current path, or -1 with errno.
int imp_open_path(int type, const char* port_name, const char* host_name, int snet_number);

// Powers the S-Net off and releases the path; -1 is ignored.
void imp_close_path(int path);

// The current path (-1 when none is open).
int imp_current_path();
// Whether the interface still answers on the path, so that it need not be
// opened again: the Ethernet connection is up, or (USB, card) a test of a
// reply block is answered. Sends no command to any module.
bool imp_path_answers(int path);

// Sends a printf-formatted command to an IMP on the current path: at most
// 255 characters (a line of 20 digital output commands takes 199); a longer
// one is not sent. 0, or -1 with 6001.
int imp_send_command(int address, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends raw bytes (commands with binary payloads). 0, or -1 with 6001.
int imp_send_data(int address, const void* bytes, int length);

// Waits for a reply in a block and reads `length` bytes of it.
// timeout_ms > 0: tests every 10 ms until a reply waits or the time is up
// (then -1 without a code of its own: errno is left as it was);
// 0: one test; < 0: no test. 1, or -1 with 3000 + s / 4000 - s.
int imp_read_reply(int path, int address, int timeout_ms, int block, void* buffer, int length);

// Sends a command and reads its reply within 5000 ms. 1, or -1.
int imp_transact(int path, int address, const char* command, int block, void* buffer, int length);

// Throws away whatever waits in a block. 0, or -1 with 5000 - s.
int imp_drain_block(int path, int address, int block);

// Tests once for a reply: 0 or 1, or -1 with 5000 - s.
int imp_poll_block(int path, int address, int block);

// Sends a command to every present IMP (present: 50 flags for addresses
// 1..50). block 0..3: that block is drained first (and over Ethernet the
// replies are directed to it); IMP_NO_BLOCK: no block involved. 0, or -1.
int imp_send_to_present(const uint8_t* present, const char* command, uint16_t block);

// Reads the 12-byte "ST" reply of the IMP at index (address - 1) from block 3
// and gives its module code ("3Q" gives 40). 0, or -1.
int imp_read_status(int path, int index, int* module_code, int timeout_ms);

// The USB interface's identifier for the path, or nullptr.
const char* imp_interface_id(int path);

// The scanner's running flag: imp_read_reply stops waiting once it reads 0.
// nullptr (the default): always running.
void imp_set_running_flag(const std::atomic<int>* running);

// One thread for the Ethernet interface: with n > 0 a path opened from then
// on runs no receiver thread. Its waits (a reply awaited, a frame sent, the
// power-up and the close) also watch `fds` (POLLIN; at most 2, copied) and
// call take() when one is readable, so that the caller's signals are taken
// at once by the thread that waits, and the wait goes on. Between
// exchanges the caller watches the socket itself in its idle wait
// (imp_idle_watch, imp_idle_input). n 0: the receiver thread again.
struct pollfd;
void imp_set_signal_watch(const struct pollfd* fds, int n, void (*take)());
// The socket the caller watches while idle, -1 when none (no Ethernet path
// without a receiver, or its peer closed it); *due_ms: how long until
// imp_idle_input must be called even without input (a frame whose rest
// stalls is dropped), -1 never.
int imp_idle_watch(int* due_ms);
// Reads what arrived on that socket and keeps its replies (or drops a
// stalled frame); then as imp_idle_watch.
int imp_idle_input(int* due_ms);
