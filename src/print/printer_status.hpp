// PRINTSTAT's answer: the printer status byte of the PC printer service, computed for one printer
// (each PrinterPort's status() uses these translations). 144 (0x90: not busy, selected, nothing
// else) means exactly "this printer can take output now"; every other value is not ready and its
// bits say why:
//
//   bit 0 0x01 time-out        no such queue, no spooler, a path that cannot be reached
//   bit 3 0x08 I/O error       an error-level reason of the queue, a device reporting an error
//   bit 4 0x10 selected        clear when the printer is off-line (queue stopped or rejecting)
//   bit 5 0x20 out of paper    media-empty / media-needed, a device reporting paper out
//   bit 6 0x40 acknowledge
//   bit 7 0x80 not busy
//
// The mapping functions are pure and are the whole of the translation; docs/printing.md gives
// the same rules with worked values.
#pragma once

#include <cstdint>
#include <string_view>

#include "print/cups_client.hpp"

namespace tav::print {

inline constexpr int16_t kReady = 0x90;  // 144
inline constexpr int16_t kTimeOut = 0x01;
inline constexpr int16_t kIoError = 0x08;
inline constexpr int16_t kSelected = 0x10;
inline constexpr int16_t kPaperOut = 0x20;
inline constexpr int16_t kAcknowledge = 0x40;
inline constexpr int16_t kNotBusy = 0x80;

// A CUPS queue's state as a status byte: kTimeOut when it was not found or no spooler answered;
// else starting from 0x90, kSelected cleared when the queue is stopped (state 5), does not accept
// jobs, or has an error-level reason offline / paused; kPaperOut set for an error-level
// media-empty or media-needed reason; kIoError set for any other error-level reason. A reason is
// error-level when it ends in "-error" or carries no severity suffix ("-report", "-warning",
// "-error"); report- and warning-level reasons leave the printer ready, and so do the progress
// keywords the spooler itself sets without a suffix ("cups-..." and "connecting-to-device").
int16_t queue_status(const QueueInfo& queue);

// A parallel port's raw status register (LPGETSTATUS on a parallel-port printer device: busy
// inverted, acknowledge and error active low) as the PC service gives it: (raw & 0xF8) ^ 0x48.
// A ready printer reads 0xD8 and gives 0x90.
int16_t parallel_status(int raw_register);

// A USB printer-class port status (LPGETSTATUS on a USB printer device: 0x08 not-error, 0x10
// selected, 0x20 paper empty; there is no busy bit) as a status byte: kNotBusy always, kSelected
// from 0x10, kPaperOut from 0x20, kIoError when 0x08 is clear. A ready printer reads 0x18 and
// gives 0x90. Other bits are ignored.
int16_t usb_status(int port_status);

// How a path answers the status question; what path_status computes from the file system.
enum class PathReadiness {
  kReady,        // opens for writing without waiting (or, missing, could be created)
  kBusy,         // the device is held by another process (EBUSY)
  kUnreachable,  // cannot be opened: missing device, FIFO without reader, no permission
};

// The status byte of a path that answers no status of its own: 0x90 ready, 0x10 busy (selected
// but busy), 0x01 unreachable (time-out).
int16_t plain_status(PathReadiness readiness);

// PRINTSTAT for a path: a printer device answers through LPGETSTATUS (a parallel-port device,
// major 6, through parallel_status; a USB printer, major 180, through usb_status) once it opens
// for writing without waiting; a FIFO is busy (0x10) when its pipe has less room than PIPE_BUF
// bytes (FIONREAD against F_GETPIPE_SZ: the reader is not reading); a device without status, a
// FIFO or a plain file otherwise through plain_status. Never waits, creates nothing, writes
// nothing.
int16_t path_status(const char* path);

}  // namespace tav::print
