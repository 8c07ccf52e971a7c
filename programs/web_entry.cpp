// The web page's entry points: the flow, and the number of reports it sends.
#include <emscripten.h>

#include <cstdint>

#include "image.h"
#include "update.h"

extern "C" {

EMSCRIPTEN_KEEPALIVE int web_run_update() { return run_update(); }

// How many reports a whole update sends, for the page's progress bar: block
// 0, then each block that holds firmware, as run_update() walks them.
EMSCRIPTEN_KEEPALIVE int web_block_count() {
  int count = 0;
  for (int32_t address = 0; address < CODE_SPACE_SIZE; address += BLOCK_SIZE) {
    if (address == 0 ||
        (image_has_data(address, address + BLOCK_SIZE - 1) && !image_is_blank(address, BLOCK_SIZE))) {
      ++count;
    }
  }
  return count;
}

}  // extern "C"
