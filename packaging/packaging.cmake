# Install rules and the two Debian packages built from them with CPack's DEB
# generator (scripts/package.sh): `qelvo`, the client, and `qelvo-relay`, the
# relay with its systemd unit. The version is the project's one version.
include(GNUInstallDirs)

# The front finds the whole program beside itself, so both live in bin.
install(TARGETS qelvo qelvo-full RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS qelvo-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)

# Manual pages: one roff source each, the version filled in, compressed the
# way Debian installs them (gzip -n: the same bytes from the same source).
set(QELVO_VERSION ${PROJECT_VERSION})
set(qelvo_man_pages)
foreach(page qelvo.1 qelvo-relay.8)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND qelvo_man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(qelvo_man_pages ALL DEPENDS ${qelvo_man_pages})
install(FILES ${CMAKE_BINARY_DIR}/man/qelvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)
install(FILES ${CMAKE_BINARY_DIR}/man/qelvo-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT relay)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/qelvo.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qelvo
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qelvo-relay.service DESTINATION lib/systemd/system
        COMPONENT relay)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qelvo-relay.default DESTINATION /etc/default
        RENAME qelvo-relay COMPONENT relay)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qelvo
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qelvo-relay COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qelvo developers <developers@qelvo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME qelvo)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
   "end-to-end-encrypted chat client for the terminal
qelvo keeps an identity derived from a recovery mnemonic and all local state
in a passphrase-sealed SQLite vault, and talks through qelvo relays over
WebSocket with Olm double-ratchet sessions. It offers subcommands for
scripts, a guided line-mode program and a full-screen terminal interface.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "bash-completion")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME qelvo-relay)
set(CPACK_COMPONENT_RELAY_DESCRIPTION
   "relay server for the qelvo chat client
qelvo-relay keeps prekey bundles and queues encrypted envelopes for qelvo
clients over WebSocket or WebSocket over TLS, acknowledging only what is
durably stored. The package installs a hardened systemd unit, which it does
not enable or start.")
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/relay/postinst ${PROJECT_SOURCE_DIR}/packaging/relay/prerm
    ${PROJECT_SOURCE_DIR}/packaging/relay/postrm ${PROJECT_SOURCE_DIR}/packaging/relay/conffiles)

include(CPack)
