# The Debian package keltran-vexa-manager, made by CPack from this build:
#   cpack --config <build>/CPackConfig.cmake    (or: cmake --build <build> --target package)
# It holds the program in /usr/bin, its address probe in
# /usr/libexec/keltran-vexa-manager, its systemd units in /lib/systemd/system
# (the service, the one-shot unit that disables it for POST /close, and the
# template of the one-shot probe it starts before an address change), the
# polkit rules that grant the service's user its privileged acts, its manual page, the example playbooks and the copyright and changelog files
# Debian requires; the maintainer scripts enable and start the unit on
# installation and stop it on removal; postinst makes the service's system user.
# The architecture is the build's (amd64 natively, arm64 with
# cmake/toolchain-aarch64.cmake); Depends lists zip, systemd (systemctl, and
# busctl for the address-change checkpoints), polkitd (which reads the rules),
# adduser (postinst) and, through
# dpkg-shlibdeps, the packages of the shared libraries the program links.
set(KVM_PACKAGE_MAINTAINER "Keltran Technology <software@keltran.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(kvm_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(kvm_doc_dir share/doc/${PROJECT_NAME})

# The changelog's newest entry has to name the version being packaged.
file(STRINGS ${kvm_packaging_dir}/changelog kvm_changelog_head LIMIT_COUNT 1)
if(NOT kvm_changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry must be for version ${PROJECT_VERSION}, "
                      "not \"${kvm_changelog_head}\"")
endif()
# Debian ships changelogs compressed (gzip -9n: no name or time stamp inside).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kvm_packaging_dir}/changelog)
find_program(KVM_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${KVM_GZIP} -9nc ${kvm_packaging_dir}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                RESULT_VARIABLE kvm_gzip_status)
if(NOT kvm_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip packaging/changelog failed: ${kvm_gzip_status}")
endif()

# The manual page (man/keltran-vexa-manager.8, section 8), compressed the same way.
set(kvm_manual ${PROJECT_SOURCE_DIR}/man/${PROJECT_NAME}.8)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kvm_manual})
execute_process(COMMAND ${KVM_GZIP} -9nc ${kvm_manual}
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${PROJECT_NAME}.8.gz
                RESULT_VARIABLE kvm_gzip_status)
if(NOT kvm_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip man/${PROJECT_NAME}.8 failed: ${kvm_gzip_status}")
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/${PROJECT_NAME}.8.gz DESTINATION share/man/man8)

# The program itself is installed by src/main (bin, below the /usr prefix).
install(FILES ${kvm_packaging_dir}/keltran-vexa-manager.service ${kvm_packaging_dir}/keltran-vexa-manager-disable.service
              ${kvm_packaging_dir}/keltran-vexa-manager-probe@.service
        DESTINATION /lib/systemd/system)
# polkitd reads the rules of packages from share/polkit-1/rules.d.
install(FILES ${kvm_packaging_dir}/keltran-vexa-manager.rules DESTINATION share/polkit-1/rules.d)
install(FILES ${kvm_packaging_dir}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${kvm_doc_dir})
# lintian's notes that do not apply here, each with its reason.
install(FILES ${kvm_packaging_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${PROJECT_NAME})
# Debian ships programs without the compiler's .comment and .note sections
# (what dh_strip removes besides the symbols).
foreach(kvm_program bin/${PROJECT_NAME} libexec/${PROJECT_NAME}/${PROJECT_NAME}-probe)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kvm_program}\"
                                RESULT_VARIABLE kvm_objcopy_status)
                if(NOT kvm_objcopy_status EQUAL 0)
                  message(FATAL_ERROR \"objcopy of ${kvm_program} failed: \${kvm_objcopy_status}\")
                endif()")
endforeach()
# The Ansible playbooks for many controllers, which the manual page points to.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${kvm_doc_dir}/examples
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian architecture name of the build's target (amd64, arm64, ...).
set(kvm_deb_arch "")
find_program(KVM_DPKG_ARCHITECTURE dpkg-architecture)
if(KVM_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND ${KVM_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE kvm_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(kvm_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(kvm_deb_arch amd64)
endif()
if(NOT kvm_deb_arch)
  message(WARNING "No Debian package: the Debian architecture of ${CMAKE_SYSTEM_PROCESSOR} is unknown "
                  "(dpkg-architecture, from dpkg-dev, tells it)")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CONTACT "${KVM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kvm_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zip, systemd, polkitd, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS network-manager)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration page of Keltran controllers")
# The extended description; CPack puts the summary line in front and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A small web service on TCP port 8100 of a Keltran ARM64 controller. Its
page shows the installed CODESYS Control runtime edition, the device model,
the GPIO expander lines and the network interfaces, changes the IPv4
address of a NetworkManager connection, and offers the controller's CODESYS
device description files as one ZIP archive.

It runs as the systemd unit keltran-vexa-manager.service, enabled and
started on installation, as a system user of its own to which polkit grants
only the changes of NetworkManager and systemd the page makes.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${kvm_packaging_dir}/postinst ${kvm_packaging_dir}/prerm ${kvm_packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
