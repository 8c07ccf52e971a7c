// The update flow from the banner to the final hold.
#include "update.h"

#include <cstring>

#include "console.h"
#include "device_link.h"
#include "firmware_version.h"
#include "image.h"

namespace {

constexpr double FIRST_BLOCK_TIMEOUT_SECONDS = 3.0;  // the device erases before it takes the first block
constexpr double BLOCK_TIMEOUT_SECONDS = 0.25;

// Whether a block after the first is worth sending: it holds some firmware
// byte other than the erased value.
bool block_holds_firmware(int32_t address) {
  return image_has_data(address, address + BLOCK_SIZE - 1) && !image_is_blank(address, BLOCK_SIZE);
}

void build_payload(int32_t address, unsigned char* payload) {
  std::memset(payload, 0, PAYLOAD_HEADER_SIZE);
  payload[0] = static_cast<unsigned char>(address & 0xFF);
  payload[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
  payload[2] = static_cast<unsigned char>((address >> 16) & 0xFF);
  image_copy_block(address, BLOCK_SIZE, payload + PAYLOAD_HEADER_SIZE);
}

}  // namespace

int run_update() {
  progress_print("ZRM362_374_386_398_Updater with firmware version %s\n\n", FIRMWARE_VERSION);
  if (!device_open()) {
    stop_with_error(
        "No ZRM362/374/398 device found!\n"
        "Please connect ZRM362/374/386/398 using USB Micro cable\n\n"
        "Only in case of erased firmware, please insert a pin into the backup\n"
        "firmware update switch on the bottom side of the ZRM362/374/386/398 device\n\n"
        "Please close this window and try again\n");
  }
  progress_print("ZRM362/374/386/398 device detected\n");
  progress_print("Writing firmware");

  unsigned char payload[PAYLOAD_HEADER_SIZE + BLOCK_SIZE];
  // Block 0 always goes first; after it, only blocks that hold firmware.
  for (int32_t address = 0; address < CODE_SPACE_SIZE; address += BLOCK_SIZE) {
    if (address != 0 && !block_holds_firmware(address)) continue;
    progress_print(".");
    build_payload(address, payload);
    const double timeout = address == 0 ? FIRST_BLOCK_TIMEOUT_SECONDS : BLOCK_TIMEOUT_SECONDS;
    if (!device_send(payload, static_cast<int>(sizeof payload), timeout)) {
      stop_with_error("error writing to ZRM362/374/386/398\n");
    }
  }
  progress_print("\n");

  device_close();
  progress_print("ZRM362/374/386/398 firmware version %s updated succesfully\n", FIRMWARE_VERSION);
  progress_print("\n");
  progress_print("Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n");
  pause_seconds(HOLD_SECONDS);
  return 0;
}
