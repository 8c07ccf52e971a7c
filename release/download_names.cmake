# The names of the downloads for device owners, as the release makes them
# and as the web page links to them.
set(RELEASE_WINDOWS_DOWNLOAD "ZRM362_374_386_398_Updater-${PROJECT_VERSION}.zip")
# The Linux download of each processor is this, its name (x86_64, arm64 or
# armhf) and .tar.gz.
set(RELEASE_LINUX_DOWNLOAD_PREFIX "ZRM362_374_386_398_Updater-${PROJECT_VERSION}-linux-")
set(RELEASE_LINUX_ARCHITECTURES x86_64 arm64 armhf)
