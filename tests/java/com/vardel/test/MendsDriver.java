package com.vardel.test;

import java.lang.reflect.Proxy;
import java.sql.Connection;
import java.sql.Driver;
import java.sql.DriverManager;
import java.sql.DriverPropertyInfo;
import java.sql.SQLException;
import java.util.Properties;
import java.util.logging.Logger;

/**
 * A JDBC driver found only through META-INF/services in the test jar, as real drivers are:
 * it accepts "jdbc:vardeltest:" URLs and gives a connection whose toString is its URL.
 */
public final class MendsDriver implements Driver {
    public static final String PREFIX = "jdbc:vardeltest:";

    static {
        try {
            DriverManager.registerDriver(new MendsDriver());
        } catch (SQLException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    @Override
    public Connection connect(String url, Properties info) {
        if (!acceptsURL(url)) {
            return null;
        }
        return (Connection) Proxy.newProxyInstance(MendsDriver.class.getClassLoader(),
                new Class<?>[] {Connection.class},
                (proxy, method, args) -> "toString".equals(method.getName()) ? url : null);
    }

    @Override
    public boolean acceptsURL(String url) {
        return url != null && url.startsWith(PREFIX);
    }

    @Override
    public DriverPropertyInfo[] getPropertyInfo(String url, Properties info) {
        return new DriverPropertyInfo[0];
    }

    @Override
    public int getMajorVersion() {
        return 1;
    }

    @Override
    public int getMinorVersion() {
        return 0;
    }

    @Override
    public boolean jdbcCompliant() {
        return false;
    }

    @Override
    public Logger getParentLogger() {
        return Logger.getLogger("com.vardel.test");
    }
}
