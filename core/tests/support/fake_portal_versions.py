#!/usr/bin/python3
"""Owns org.freedesktop.portal.Desktop on the bus at the given address and answers the `version`
property of the portal interfaces named on the command line, nothing else:

    fake_portal_versions.py BUS_ADDRESS INTERFACE=VERSION ...

Prints "ready" once the name is owned; runs until ended.
"""
import sys

from gi.repository import Gio, GLib

address = sys.argv[1]
versions = dict((arg.split('=', 1)[0], int(arg.split('=', 1)[1])) for arg in sys.argv[2:])

xml = '<node>' + ''.join(
    f'<interface name="{name}"><property name="version" type="u" access="read"/></interface>'
    for name in versions) + '</node>'
node = Gio.DBusNodeInfo.new_for_xml(xml)

bus = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)


def get_property(connection, sender, path, interface, name):
    return GLib.Variant('u', versions[interface])


for info in node.interfaces:
    bus.register_object('/org/freedesktop/portal/desktop', info, None, get_property, None)

loop = GLib.MainLoop()


def acquired(connection, name):
    print('ready', flush=True)


Gio.bus_own_name_on_connection(bus, 'org.freedesktop.portal.Desktop', Gio.BusNameOwnerFlags.NONE, acquired, None)
loop.run()
