# Where each part of the two packages goes, relative to the root the install
# rules lay out: CPack installs them with the prefix /, so these are the
# packages' own paths; `cmake --install build --prefix DIR` lays out the same
# tree under DIR. Debian 12 keeps units and udev rules in /lib.
set(KOLVANE_INSTALL_BINDIR usr/bin)
set(KOLVANE_INSTALL_SHAREDIR usr/share/kolvane)
set(KOLVANE_INSTALL_SEQUENCEDIR ${KOLVANE_INSTALL_SHAREDIR}/sequences)
# The simulated phone's private libraries under the multiarch folder (a
# folder of /usr/lib itself would have CPack add ldconfig calls they do not
# need), its Java application under /usr/share, as Debian keeps jars.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(KOLVANE_INSTALL_SIMDIR usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/kolvane-phone-sim)
else()
    set(KOLVANE_INSTALL_SIMDIR usr/lib/kolvane-phone-sim)
endif()
set(KOLVANE_INSTALL_SIMSHAREDIR usr/share/kolvane-phone-sim)
set(KOLVANE_INSTALL_MANDIR usr/share/man/man1)
set(KOLVANE_INSTALL_DOCDIR usr/share/doc)
set(KOLVANE_INSTALL_COMPLETIONDIR usr/share/bash-completion/completions)
set(KOLVANE_INSTALL_CONFDIR etc/kolvane)
set(KOLVANE_INSTALL_UNITDIR lib/systemd/system)
set(KOLVANE_INSTALL_UDEVDIR lib/udev/rules.d)
# The installed kolvane-phone finds its parts from its own folder.
file(RELATIVE_PATH KOLVANE_SIM_FROM_BIN /${KOLVANE_INSTALL_BINDIR} /${KOLVANE_INSTALL_SIMDIR})
file(RELATIVE_PATH KOLVANE_SIMSHARE_FROM_BIN /${KOLVANE_INSTALL_BINDIR} /${KOLVANE_INSTALL_SIMSHAREDIR})
