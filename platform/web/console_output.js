// The program's standard output and error, byte for byte and as written, to
// the page's console (Module.writeOutput(fd, text)). Emscripten's own
// printing holds a line back until its line break; the progress dots must
// show as they come.
mergeInto(LibraryManager.library, {
  fd_write: function (fd, iov, iovcnt, pnum) {
    var written = 0;
    var text = "";
    for (var i = 0; i < iovcnt; i++) {
      var ptr = HEAPU32[(iov + i * 8) >> 2];
      var len = HEAPU32[(iov + i * 8 + 4) >> 2];
      text += UTF8ArrayToString(HEAPU8.subarray(ptr, ptr + len), 0, len);
      written += len;
    }
    if (text) Module.writeOutput(fd, text);
    HEAPU32[pnum >> 2] = written;
    return 0;
  },
});
